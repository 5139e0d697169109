// Process-wide state that tests change and must put back: the environment (the variable store
// with who gave each value), the working directory, and standard input and output.
#ifndef QUILLMERE_TESTS_SUPPORT_PROCESS_STATE_H_
#define QUILLMERE_TESTS_SUPPORT_PROCESS_STATE_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "store/variable_store.h"

// Saves the environment entries in order, who gave each variable its value, the working directory
// and descriptors 0 and 1 when made; restore() (and the destructor) puts all of them back, so that
// the tests that run after it in the same process find what they would find alone.
struct SavedProcessState {
  SavedProcessState();
  ~SavedProcessState();
  SavedProcessState(const SavedProcessState&) = delete;
  SavedProcessState& operator=(const SavedProcessState&) = delete;
  void restore();

  std::vector<std::string> entries;  // NAME=VALUE, as the environment held them
  std::vector<std::pair<std::string, VariableOrigin>> origins;  // where it is not Outside
  std::string directory;
  int input = -1;   // a duplicate of descriptor 0
  int output = -1;  // a duplicate of descriptor 1
};

// The fixture for every test that changes the environment, the working directory or descriptors
// 0 and 1: TearDown puts back what SetUp found.
class ProcessStateTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::unique_ptr<SavedProcessState> saved;
};

// Yields what `work` returns, computed in a child process forked for it, so that whatever it
// changes in the process stays there; "(child failed)" when the child dies or exits otherwise.
std::string inChildProcess(const std::function<std::string()>& work);

// Yields what `work` returns, computed by a child process that runs as nobody when the tests run
// as root (so that file permissions apply), or in this process otherwise. The child's text ends
// up as "(could not become nobody)" when it cannot drop root, and "(child failed)" when it dies.
std::string asUnprivilegedUser(const std::function<std::string()>& work);

#endif  // QUILLMERE_TESTS_SUPPORT_PROCESS_STATE_H_
