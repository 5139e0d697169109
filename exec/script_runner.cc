// The script runner: one child process per script region, waited for.
#include "exec/script_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "exec/child_process.h"
#include "exec/descriptor.h"
#include "exec/file_stream.h"
#include "exec/shell_command.h"

ScriptOutput runScript(std::string_view script, std::FILE* output, const std::string& command,
                       const std::vector<const char*>& environment, ScriptStart start,
                       int error) {
  ScriptOutput result;
  Descriptor scriptFile(memfd_create("quillmere-script", MFD_CLOEXEC));
  if (!scriptFile.valid()) return result;
  // The bytes go into the file first, so that a command that never reads its input cannot block.
  // A command never runs with part of its script: a cut script could do anything.
  const char* bytes = script.data();
  std::size_t remaining = script.size();
  while (remaining > 0) {
    ssize_t written = write(scriptFile.fd, bytes, remaining);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) break;
    bytes += written;
    remaining -= static_cast<std::size_t>(written);
  }
  if (remaining > 0 || lseek(scriptFile.fd, 0, SEEK_SET) != 0 || std::fflush(output) != 0) {
    result.whole = false;
    return result;
  }

  const int outputDescriptor = fileno(output);
  const off_t before = lseek(outputDescriptor, 0, SEEK_CUR);

  // Through the shell, as the command line says; started directly when the shell could only have
  // split it into words and started the first, with the environment the shell would have given it.
  std::vector<const char*> shellEnvironment = environment;
  shellEnvironment.push_back(nullptr);
  std::string commandLine = command;
  char shell[] = "/bin/sh";
  char dashC[] = "-c";
  char* shellArguments[] = {shell, dashC, commandLine.data(), nullptr};
  ChildProgram program;
  program.fallbackPath = shell;
  program.fallbackArguments = shellArguments;
  program.fallbackEnvironment = const_cast<char* const*>(shellEnvironment.data());

  std::optional<std::vector<std::string>> words;
  std::optional<std::vector<std::string>> candidates;
  std::optional<ShellEnvironment> directEnvironment;
  std::vector<const char*> candidatePointers;
  std::vector<char*> wordPointers;
  if (start == ScriptStart::DirectWhereNoShellIsNeeded) words = plainCommandWords(command);
  if (words) candidates = commandCandidates(words->front(), shellSearchPath(environment));
  if (candidates) directEnvironment = environmentThroughShell(environment, getpid());
  if (directEnvironment) {
    for (const std::string& candidate : *candidates) candidatePointers.push_back(candidate.c_str());
    candidatePointers.push_back(nullptr);
    for (std::string& word : *words) wordPointers.push_back(word.data());
    wordPointers.push_back(nullptr);
    directEnvironment->entries.push_back(nullptr);
    program.candidates = candidatePointers.data();
    program.arguments = wordPointers.data();
    program.environment = const_cast<char* const*>(directEnvironment->entries.data());
  }

  // The child gets the redirections; the program's own descriptors 0 and 1 never change.
  const std::optional<ChildEnd> end = runChild(program, scriptFile.fd, outputDescriptor, error);
  const std::optional<int> status =
      end ? std::optional<int>(end->waitStatus) : std::optional<int>();
  result.direct = end && directEnvironment && !end->fellBack;
  scriptFile.reset();
  result.started = status.has_value();
  if (status) result.waitStatus = *status;

  const off_t after = lseek(outputDescriptor, 0, SEEK_END);
  if (status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGXFSZ) result.whole = false;
  if (after >= 0 && reachesFileSizeLimit(after)) result.whole = false;
  if (before < 0 || after < before) return result;
  // The command wrote through its own descriptor; move the stream to the end of what it wrote.
  std::fseek(output, 0, SEEK_END);
  result.appended = static_cast<std::int64_t>(after - before);
  return result;
}
