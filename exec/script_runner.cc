// The script runner: one child process per script region, waited for.
#include "exec/script_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "common/text.h"
#include "store/variable_store.h"

namespace {

// Variables that choose the interpreter, where commands are found, or code the shell, perl or the C
// library load at start. A request must not be able to set any of them for a script.
constexpr std::array<std::string_view, 28> kLaunchVariables = {
    "PATH",     "COMSPEC",      "IFS",        "ENV",         "BASH_ENV",         "SHELLOPTS",
    "BASHOPTS", "PS4",          "CDPATH",     "PERL5OPT",    "PERL5LIB",         "PERLLIB",
    "PERL5DB",  "PERLIO",       "GCONV_PATH", "GETCONF_DIR", "HOSTALIASES",      "LOCALDOMAIN",
    "LOCPATH",  "MALLOC_TRACE", "NIS_PATH",   "NLSPATH",     "RESOLV_HOST_CONF", "RES_OPTIONS",
    "TMPDIR",   "TZDIR",        "PERL5SHELL", "PERL_UNICODE"};
constexpr std::array<std::string_view, 2> kLaunchPrefixes = {"LD_", "BASH_FUNC_"};

// The kernel refuses to start a program whose environment holds an entry this long, or whose
// entries add up to more than its argument space; a request could otherwise keep every script from
// starting. Such entries are left out of a script's environment.
constexpr std::size_t kMaxEntryBytes = 128 * 1024 - 1;
constexpr std::size_t kMaxEnvironmentBytes = 1024 * 1024;

std::vector<std::string>& launchEntries() {
  static std::vector<std::string> entries;
  return entries;
}

bool& launchRecorded() {
  static bool recorded = false;
  return recorded;
}

std::string_view nameOfEntry(std::string_view entry) {
  std::size_t equals = entry.find('=');
  return equals == std::string_view::npos ? entry : entry.substr(0, equals);
}

bool startsWithUpcased(std::string_view name, std::string_view upperPrefix) {
  return name.size() >= upperPrefix.size() &&
         equalsUpcased(name.substr(0, upperPrefix.size()), upperPrefix);
}

}  // namespace

bool isLaunchVariable(std::string_view name) {
  for (std::string_view launch : kLaunchVariables) {
    if (equalsUpcased(name, launch)) return true;
  }
  for (std::string_view prefix : kLaunchPrefixes) {
    if (startsWithUpcased(name, prefix)) return true;
  }
  return false;
}

void recordLaunchEnvironment() {
  std::vector<std::string>& entries = launchEntries();
  entries.clear();
  for (std::string& entry : environmentEntries()) {
    if (isLaunchVariable(nameOfEntry(entry))) entries.push_back(std::move(entry));
  }
  launchRecorded() = true;
}

std::vector<std::string> scriptEnvironment() {
  std::vector<std::string> environment = environmentEntries();
  if (!launchRecorded()) return fitEnvironment(std::move(environment));
  std::vector<std::string> result;
  result.reserve(environment.size() + launchEntries().size());
  for (std::string& entry : environment) {
    if (!isLaunchVariable(nameOfEntry(entry))) result.push_back(std::move(entry));
  }
  for (const std::string& entry : launchEntries()) result.push_back(entry);
  return fitEnvironment(std::move(result));
}

std::vector<std::string> fitEnvironment(std::vector<std::string> entries) {
  std::vector<std::string> fitting;
  fitting.reserve(entries.size());
  std::size_t total = 0;
  for (std::string& entry : entries) {
    if (entry.size() > kMaxEntryBytes) continue;
    total += entry.size() + 1;
    fitting.push_back(std::move(entry));
  }
  while (total > kMaxEnvironmentBytes) {
    // Drop the longest entry first: the one that takes the most room, and the least likely to be
    // one that decides how the script runs.
    auto longest = fitting.begin();
    for (auto it = fitting.begin(); it != fitting.end(); ++it) {
      if (it->size() > longest->size()) longest = it;
    }
    total -= longest->size() + 1;
    fitting.erase(longest);
  }
  return fitting;
}

std::int64_t runScript(const DocumentBuffer& document, const Segment& segment, std::FILE* output,
                       const std::string& command) {
  int script = memfd_create("quillmere-script", MFD_CLOEXEC);
  if (script < 0) return 0;
  // The bytes go into the file first, so that a command that never reads its input cannot block.
  const unsigned char* bytes = document.bytes.get() + segment.first;
  std::size_t remaining = static_cast<std::size_t>(segment.last - segment.first + 1);
  while (remaining > 0) {
    ssize_t written = write(script, bytes, remaining);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    bytes += written;
    remaining -= static_cast<std::size_t>(written);
  }
  if (lseek(script, 0, SEEK_SET) != 0) {
    close(script);
    return 0;
  }

  std::fflush(output);
  int outputDescriptor = fileno(output);
  off_t before = lseek(outputDescriptor, 0, SEEK_CUR);

  std::vector<std::string> environment = scriptEnvironment();
  std::vector<char*> environmentPointers;
  environmentPointers.reserve(environment.size() + 1);
  for (std::string& entry : environment) environmentPointers.push_back(entry.data());
  environmentPointers.push_back(nullptr);

  std::string commandLine = command;
  char shell[] = "/bin/sh";
  char dashC[] = "-c";
  char* arguments[] = {shell, dashC, commandLine.data(), nullptr};

  // The child gets the redirections; the program's own descriptors 0 and 1 never change.
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) {
    close(script);
    return 0;
  }
  bool prepared =
      posix_spawn_file_actions_adddup2(&actions, script, STDIN_FILENO) == 0 &&
      posix_spawn_file_actions_adddup2(&actions, outputDescriptor, STDOUT_FILENO) == 0 &&
      posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1) == 0;
  pid_t child = -1;
  if (prepared &&
      posix_spawn(&child, shell, &actions, nullptr, arguments, environmentPointers.data()) == 0) {
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  close(script);

  off_t after = lseek(outputDescriptor, 0, SEEK_END);
  if (before < 0 || after < before) return 0;
  // The command wrote through its own descriptor; move the stream to the end of what it wrote.
  std::fseek(output, 0, SEEK_END);
  return static_cast<std::int64_t>(after - before);
}
