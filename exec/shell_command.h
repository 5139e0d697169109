// What the system's command interpreter (/bin/sh, Debian's dash) would do with a command line
// that needs none of its features: the words it splits the line into, where it looks for the
// program, and the environment it hands the program. With these a plain command is started without
// the shell, and sees what it would see through it.
#ifndef QUILLMERE_EXEC_SHELL_COMMAND_H_
#define QUILLMERE_EXEC_SHELL_COMMAND_H_

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The search path the shell uses when its environment holds no PATH.
constexpr std::string_view kShellDefaultPath =
    "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The words of `command` when the shell could do nothing with it but split it into words and run
// the first as a program: words of bytes other than the shell's special ones ($ & * ( ) { } [ ] '
// " ; \ | ? < > ~ ` # ! = % and every control byte), separated by spaces and tabs, the first of
// them neither a reserved word nor a builtin of the shell. Nothing otherwise, and for a command
// without words.
std::optional<std::vector<std::string>> plainCommandWords(std::string_view command);

// The files the shell tries, in order, to start the program named `word`: `word` itself when it
// holds a '/', else `word` in each directory of `searchPath` (an empty directory is the working
// directory, named by `word` alone). Nothing when the shell would read the path otherwise than as
// directories (a '%' in it).
std::optional<std::vector<std::string>> commandCandidates(std::string_view word,
                                                          std::string_view searchPath);

// The search path of a shell started with `environment` (NAME=VALUE texts): the value of its last
// PATH entry, or kShellDefaultPath when it holds none. Points into `environment` or at static text.
std::string_view shellSearchPath(const std::vector<const char*>& environment);

// The environment the shell, started with `environment` by the process `shellParent`, hands the
// program it starts: entries without '=' and entries whose name is not a shell name dropped, one
// entry for each name (the last), PPID, OPTIND and IFS reset when present (to `shellParent`, 1 and
// space-tab-newline) and never added, and PWD set: kept when it is absolute and names the working
// directory, else the working directory's path. Nothing when the working directory's path cannot
// be had (the shell then complains in its own words). `texts` holds the entries made here; the
// others point into `environment`.
struct ShellEnvironment {
  std::vector<std::string> texts;
  std::vector<const char*> entries;
};
std::optional<ShellEnvironment> environmentThroughShell(const std::vector<const char*>& environment,
                                                        pid_t shellParent);

#endif  // QUILLMERE_EXEC_SHELL_COMMAND_H_
