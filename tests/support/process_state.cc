// Saving and restoring the process state that tests change.
#include "tests/support/process_state.h"

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "store/variable_store.h"

// Snapshots process-wide state and puts it back, and runs work in a forked child when its changes
// must not reach the tests. The constructor of SavedProcessState fills the fields that restore()
// reads, and ProcessStateTest ties the pair to SetUp and TearDown. Separately, asUnprivilegedUser
// builds on inChildProcess, which carries the child's text back through a pipe.
extern char** environ;

namespace {

// Without '=', find yields npos and the whole entry is the name; "=x" gives an empty name.
std::string_view nameOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

SavedProcessState::SavedProcessState() {
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
    const VariableOrigin origin = variableOrigin(nameOf(*entry));
    if (origin != VariableOrigin::Outside) origins.emplace_back(nameOf(*entry), origin);
  }
  char* cwd = getcwd(nullptr, 0);
  // An empty directory marks a failed getcwd, and restore() then skips chdir.
  directory = cwd != nullptr ? cwd : "";
  free(cwd);
  std::fflush(stdout);
  input = dup(0);
  output = dup(1);
}

SavedProcessState::~SavedProcessState() {
  restore();
  if (input >= 0) close(input);
  if (output >= 0) close(output);
}

void SavedProcessState::restore() {
  // Removing every variable through the store also forgets who gave it; then the saved entries go
  // back in their order, as entries the store did not make, and the values the store had assigned
  // are marked with their origin again.
  std::vector<std::string> names;
  // Names are copied first, since setVariable changes the array being walked.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    names.emplace_back(nameOf(*entry));
  }
  for (const std::string& name : names) setVariable(name, "");
  clearenv();  // and the entries the store cannot name, such as "=x"
  for (const std::string& entry : entries) {
    const std::size_t equals = entry.find('=');
    // setenv refuses an empty name, so "=x" is not put back.
    if (equals == 0 || equals == std::string::npos) continue;
    setenv(entry.substr(0, equals).c_str(), entry.c_str() + equals + 1, 1);
  }
  for (const auto& [name, origin] : origins) {
    const char* value = getVariable(name);
    if (value != nullptr && *value != '\0') setVariable(name, value, origin);
  }
  if (!directory.empty() && chdir(directory.c_str()) != 0) {
    ADD_FAILURE() << "cannot go back to " << directory;
  }
  // Flushed before the switch, so that buffered text still goes where the test sent it.
  std::fflush(stdout);
  // dup2 leaves the duplicates open, so restore() can run again, as it does in
  // TempDirTest::TearDown.
  if (input >= 0) dup2(input, 0);
  if (output >= 0) dup2(output, 1);
}

void ProcessStateTest::SetUp() { saved = std::make_unique<SavedProcessState>(); }

void ProcessStateTest::TearDown() { saved.reset(); }

std::string inChildProcess(const std::function<std::string()>& work) {
  int ends[2];
  if (pipe(ends) != 0) return "(child failed)";
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    const std::string result = work();
    std::size_t done = 0;
    while (done < result.size()) {
      const ssize_t n = write(ends[1], result.data() + done, result.size() - done);
      if (n <= 0) _exit(1);
      done += static_cast<std::size_t>(n);
    }
    // _exit skips the exit handlers and static destructors inherited from the test process.
    _exit(0);
  }
  // While the parent holds a write end, read never reports the end. Reading comes before waitpid
  // because a child filling the pipe would otherwise block.
  close(ends[1]);
  std::string result;
  char buffer[4096];
  ssize_t n;
  while ((n = read(ends[0], buffer, sizeof buffer)) > 0) result.append(buffer, n);
  close(ends[0]);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "(child failed)";
  }
  return result;
}

std::string asUnprivilegedUser(const std::function<std::string()>& work) {
  if (geteuid() != 0) return work();
  return inChildProcess([&work] {
    // The group goes first: after setuid the process may no longer change it.
    const bool dropped = setgid(65534) == 0 && setuid(65534) == 0 && geteuid() != 0;
    return dropped ? work() : std::string("(could not become nobody)");
  });
}
