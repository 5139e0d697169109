// What the system lets a new program have in its environment, and which variables decide how a
// started program runs: the rules a script's environment is fitted to before the script starts.
#ifndef QUILLMERE_EXEC_PROGRAM_ENVIRONMENT_H_
#define QUILLMERE_EXEC_PROGRAM_ENVIRONMENT_H_

#include <cstddef>
#include <string_view>
#include <vector>

// True for a variable that decides how the command interpreter and the script command start and
// what they load (PATH, IFS, PERL5OPT, LD_*, TZ, LANG, GLIBC_TUNABLES, *_PROXY, ...), compared
// without regard to letter case. A script gets such a variable with the value it had before the
// request's parameters, whatever the request or an ADD assigned since.
bool isLaunchVariable(std::string_view name);

// How readily an entry is left out of a script's environment when the entries do not all fit:
// the request's parameters first, then the rest of what came from outside (the web server's
// variables, the request's headers among them), then the site's own values, and the launch values
// only when they alone do not fit.
enum class EntryRank {
  Launch = 0,   // a launch variable's recorded value
  Site = 1,     // the configuration file or an ADD directive
  Outside = 2,  // inherited from the web server
  Request = 3,  // a request parameter
};

struct EnvironmentEntry {
  const char* text = nullptr;  // NAME=VALUE, ending in a zero byte
  std::size_t size = 0;        // the bytes of text before its zero byte
  EntryRank rank = EntryRank::Outside;
};

// The bytes a script's environment may take when the system gives `argumentSpace` bytes to a new
// program's arguments and environment together (sysconf(_SC_ARG_MAX)): 1 MiB, or half of that
// space when it is smaller, so that the arguments and what the shell adds still fit. Each entry
// counts its bytes, its terminating zero byte and one pointer.
std::size_t environmentBudget(long argumentSpace);

// The texts of `entries`, in order, without those the system cannot hand to a new program: every
// entry longer than 128 KiB less one byte, then, while the rest cost more than `budget`, the
// longest entries of the most readily dropped rank (EntryRank), the earliest first among entries of
// one length. Costs linear time in the entries, plus one sort of each rank that gives up entries.
std::vector<const char*> fitEnvironment(const std::vector<EnvironmentEntry>& entries,
                                        std::size_t budget);

#endif  // QUILLMERE_EXEC_PROGRAM_ENVIRONMENT_H_
