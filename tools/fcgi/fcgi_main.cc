// quillmere-fcgi: serves the CGI program's requests as a FastCGI responder.
#include <cstdio>
#include <string>
#include <vector>

#include "tools/fcgi/responder_options.h"
#include "tools/fcgi/supervisor.h"

// Hands the parsed options to runResponder, whose result becomes the exit status. Help and version
// print to standard output and yield 0; an invalid command line prints its error and the usage to
// standard error and yields 2.
int main(int argc, char** argv) {
  ResponderOptions options;
  std::string error;
  switch (
      parseResponderArguments(std::vector<std::string>(argv + 1, argv + argc), options, error)) {
    case ResponderArguments::Run:
      break;
    case ResponderArguments::Help:
      std::fputs(kResponderUsage, stdout);
      return 0;
    case ResponderArguments::Version:
      std::puts("quillmere-fcgi " QUILLMERE_VERSION);
      return 0;
    case ResponderArguments::Invalid:
      std::fprintf(stderr, "quillmere-fcgi: %s\n%s", error.c_str(), kResponderUsage);
      return 2;
  }
  return runResponder(options);
}
