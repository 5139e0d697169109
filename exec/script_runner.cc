// The script runner: one child process per script region, waited for.
#include "exec/script_runner.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>

#include "exec/child_process.h"
#include "exec/descriptor.h"
#include "exec/file_stream.h"

ScriptOutput runScript(std::string_view script, std::FILE* output, const std::string& command,
                       const std::vector<const char*>& environment) {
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

  std::vector<const char*> environmentPointers = environment;
  environmentPointers.push_back(nullptr);
  std::string commandLine = command;
  char shell[] = "/bin/sh";
  char dashC[] = "-c";
  char* arguments[] = {shell, dashC, commandLine.data(), nullptr};

  // The child gets the redirections; the program's own descriptors 0 and 1 never change.
  const std::optional<int> status =
      runChild(shell, arguments, const_cast<char* const*>(environmentPointers.data()),
               scriptFile.fd, outputDescriptor);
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
