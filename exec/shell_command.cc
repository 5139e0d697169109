// The shell's word splitting, command search and environment rules, for commands started without
// it.
#include "exec/shell_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace {

// The shell's reserved words and builtins. A first word among them is the shell's own.
constexpr std::string_view kShellWords[] = {
    "case",  "do",       "done",    "elif",     "else",  "esac", "fi",    "for",    "if",
    "in",    "then",     "until",   "while",    ".",     ":",    "alias", "bg",     "break",
    "cd",    "chdir",    "command", "continue", "echo",  "eval", "exec",  "exit",   "export",
    "false", "fg",       "getopts", "hash",     "jobs",  "kill", "local", "printf", "pwd",
    "read",  "readonly", "return",  "set",      "shift", "test", "times", "trap",   "true",
    "type",  "ulimit",   "umask",   "unalias",  "unset", "wait"};

// The bytes the shell reads as anything but part of a word or a blank between words.
constexpr std::array<bool, 256> kSpecialBytes = [] {
  std::array<bool, 256> special{};
  for (int byte = 0; byte < 0x20; ++byte) special[byte] = true;
  special[0x7f] = true;
  for (unsigned char byte : std::string_view("$&*(){}[]'\";\\|?<>~`#!=%")) special[byte] = true;
  special[static_cast<unsigned char>('\t')] = false;
  return special;
}();

bool isBlank(unsigned char byte) { return byte == ' ' || byte == '\t'; }

bool isNameStart(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || byte == '_';
}

bool isNameByte(unsigned char byte) { return isNameStart(byte) || (byte >= '0' && byte <= '9'); }

// The name of an entry when it has one the shell keeps: the text before its first '=', a letter
// or '_' followed by letters, digits and '_'. Empty otherwise.
std::string_view shellName(const char* entry) {
  const char* equals = std::strchr(entry, '=');
  if (equals == nullptr || equals == entry) return {};
  const std::string_view name(entry, static_cast<std::size_t>(equals - entry));
  if (!isNameStart(static_cast<unsigned char>(name[0]))) return {};
  for (unsigned char byte : name) {
    if (!isNameByte(byte)) return {};
  }
  return name;
}

// Whether `path` is absolute and names the same file as "." does.
bool namesWorkingDirectory(const char* path, const struct stat& here) {
  struct stat named;
  return path[0] == '/' && stat(path, &named) == 0 && named.st_dev == here.st_dev &&
         named.st_ino == here.st_ino;
}

}  // namespace

std::optional<std::vector<std::string>> plainCommandWords(std::string_view command) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < command.size()) {
    const auto byte = static_cast<unsigned char>(command[i]);
    if (isBlank(byte)) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < command.size() && !isBlank(static_cast<unsigned char>(command[i]))) {
      if (kSpecialBytes[static_cast<unsigned char>(command[i])]) return std::nullopt;
      ++i;
    }
    words.emplace_back(command.substr(start, i - start));
  }
  if (words.empty()) return std::nullopt;
  for (std::string_view shellWord : kShellWords) {
    if (words.front() == shellWord) return std::nullopt;
  }
  return words;
}

std::optional<std::vector<std::string>> commandCandidates(std::string_view word,
                                                          std::string_view searchPath) {
  if (word.find('/') != std::string_view::npos) return std::vector<std::string>{std::string(word)};
  if (searchPath.find('%') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> candidates;
  for (;;) {
    const std::size_t colon = searchPath.find(':');
    const std::string_view directory = searchPath.substr(0, colon);
    if (directory.empty()) {
      candidates.emplace_back(word);
    } else {
      std::string candidate(directory);
      candidate += '/';
      candidate += word;
      candidates.push_back(std::move(candidate));
    }
    if (colon == std::string_view::npos) break;
    searchPath.remove_prefix(colon + 1);
  }
  return candidates;
}

std::string_view shellSearchPath(const std::vector<const char*>& environment) {
  for (auto entry = environment.rbegin(); entry != environment.rend(); ++entry) {
    if (std::strncmp(*entry, "PATH=", 5) == 0) return *entry + 5;
  }
  return kShellDefaultPath;
}

std::optional<ShellEnvironment> environmentThroughShell(const std::vector<const char*>& environment,
                                                        pid_t shellParent) {
  struct stat here;
  if (stat(".", &here) != 0) return std::nullopt;
  // The last entry of each name wins; the kept entries stay in the order of their last one.
  std::unordered_map<std::string_view, std::size_t> lastOfName;
  lastOfName.reserve(environment.size());
  for (std::size_t i = 0; i < environment.size(); ++i) {
    const std::string_view name = shellName(environment[i]);
    if (!name.empty()) lastOfName[name] = i;
  }
  // The entries made here go after the others: the shell hands on no order worth keeping.
  ShellEnvironment made;
  made.texts.reserve(4);  // PPID, OPTIND, IFS and PWD at most
  bool pwdKept = false;
  for (std::size_t i = 0; i < environment.size(); ++i) {
    const std::string_view name = shellName(environment[i]);
    if (name.empty() || lastOfName[name] != i) continue;
    if (name == "PPID") {
      made.texts.push_back("PPID=" + std::to_string(shellParent));
    } else if (name == "OPTIND") {
      made.texts.push_back("OPTIND=1");
    } else if (name == "IFS") {
      made.texts.push_back("IFS= \t\n");
    } else if (name != "PWD" || namesWorkingDirectory(environment[i] + 4, here)) {
      if (name == "PWD") pwdKept = true;
      made.entries.push_back(environment[i]);
    }
  }
  if (!pwdKept) {
    std::unique_ptr<char, decltype(&std::free)> directory(getcwd(nullptr, 0), &std::free);
    if (directory == nullptr) return std::nullopt;
    made.texts.push_back(std::string("PWD=") + directory.get());
  }
  for (const std::string& text : made.texts) made.entries.push_back(text.c_str());
  return made;
}
