// The command line of quillmere-fcgi, and the choice of a site for a request.
#ifndef QUILLMERE_TOOLS_FCGI_RESPONDER_OPTIONS_H_
#define QUILLMERE_TOOLS_FCGI_RESPONDER_OPTIONS_H_

#include <string>
#include <string_view>
#include <vector>

struct ResponderOptions {
  std::vector<std::string> listen;  // unix:PATH or HOST:PORT; empty: the socket handed over
  std::vector<std::string> allow;   // peer addresses a TCP socket accepts
  std::vector<std::string> sites;   // the site directories, as given
  int socketMode = 0660;            // of a unix socket made by --listen
  int workers = 0;                  // 0: the number of cores
  long maxRequests = 10000;         // per worker, before it is replaced
  int requestTimeoutSeconds = 60;   // from FCGI_BEGIN_REQUEST to the end of the response
  int idleTimeoutSeconds = 10;      // a connection with no request begun is closed after this
  bool isolate = false;             // one forked child per request
};

enum class ResponderArguments {
  Run,      // the options are complete
  Help,     // --help was asked for
  Version,  // --version was asked for
  Invalid,  // `error` says what is wrong
};

// The usage text, every option with its default.
extern const char* const kResponderUsage;

// Reads the words after the program name. Needs at least one --site; --listen HOST:PORT needs
// --allow. Options take their value as the next word or after "=".
ResponderArguments parseResponderArguments(const std::vector<std::string>& words,
                                           ResponderOptions& options, std::string& error);

// The index in `sites` (absolute directory paths without a trailing "/") of the site that serves
// a request whose SCRIPT_FILENAME is `scriptFileName`: with one site, that site; with several, the
// one whose directory holds the file, the longest when they nest. -1 when none does, or when the
// name is not absolute or holds a "." or ".." component.
int chooseSite(const std::vector<std::string>& sites, std::string_view scriptFileName);

#endif  // QUILLMERE_TOOLS_FCGI_RESPONDER_OPTIONS_H_
