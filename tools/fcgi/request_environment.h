// The environment a request is served with: the responder's starting environment with the request's
// FastCGI parameters put over it, as a web server hands a CGI its variables.
#ifndef QUILLMERE_TOOLS_FCGI_REQUEST_ENVIRONMENT_H_
#define QUILLMERE_TOOLS_FCGI_REQUEST_ENVIRONMENT_H_

#include <string>
#include <utility>
#include <vector>

// NAME=VALUE entries: those of `startEnvironment` (each name once) in order, each parameter
// replacing the entry of exactly its name (letter case counts, as in any environment) or added
// after them, a later parameter replacing an earlier one. A parameter that cannot be an environment
// entry (an empty name, a name holding "=" or a zero byte, a value holding a zero byte) is left
// out.
std::vector<std::string> requestEnvironment(
    const std::vector<std::string>& startEnvironment,
    const std::vector<std::pair<std::string, std::string>>& parameters);

#endif  // QUILLMERE_TOOLS_FCGI_REQUEST_ENVIRONMENT_H_
