// Tests for the environment a request's scripts are started with.
#include "store/script_environment.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "store/variable_store.h"
#include "tests/support/process_state.h"

namespace {

// Comparing with a std::string compares the texts, not the pointers, and the whole NAME=VALUE must
// match.
bool holds(const std::vector<const char*>& entries, const std::string& entry) {
  for (const char* e : entries) {
    if (e == entry) return true;
  }
  return false;
}

class ScriptEnvironment : public ProcessStateTest {};

}  // namespace

TEST_F(ScriptEnvironment, LaunchVariablesKeepTheirRecordedValues) {
  setenv("PATH", "/usr/bin:/bin", 1);
  setenv("Perl5Lib", "/site/lib", 1);
  // Absent when the launch values are recorded, so the later assignment has no recorded value to
  // give way to and the variable must be missing from the result.
  unsetenv("PERL5OPT");
  LaunchEnvironment launch = recordLaunchEnvironment();
  setVariable("path", "evil", VariableOrigin::Outside);
  setVariable("PERL5OPT", "-Mevil", VariableOrigin::Outside);
  setVariable("perl5lib", "/evil", VariableOrigin::Site);
  setVariable("LD_PRELOAD", "/evil.so", VariableOrigin::Outside);
  setVariable("BASH_FUNC_perl%%", "() { evil; }", VariableOrigin::Outside);
  setVariable("VISIBLE", "yes", VariableOrigin::Outside);
  std::vector<const char*> environment = scriptEnvironment(launch);
  EXPECT_TRUE(holds(environment, "PATH=/usr/bin:/bin"));
  EXPECT_TRUE(holds(environment, "Perl5Lib=/site/lib"));
  EXPECT_TRUE(holds(environment, "VISIBLE=yes"));
  // Each value that must not get through contains "evil", so one search covers replaced and newly
  // added launch variables, whichever origin they were given.
  for (const char* entry : environment) {
    EXPECT_EQ(std::string(entry).find("evil"), std::string::npos) << entry;
  }
}

TEST_F(ScriptEnvironment, FollowsEveryAssignment) {
  LaunchEnvironment launch = recordLaunchEnvironment();
  setVariable("QM_REGION", "one", VariableOrigin::Site);
  // The first call builds the list and the second may reuse it; the assignment after them raises
  // the store's generation, which forces a new one.
  EXPECT_TRUE(holds(scriptEnvironment(launch), "QM_REGION=one"));
  EXPECT_TRUE(holds(scriptEnvironment(launch), "QM_REGION=one"));  // the same again
  setVariable("QM_REGION", "two", VariableOrigin::Site);
  EXPECT_TRUE(holds(scriptEnvironment(launch), "QM_REGION=two"));
  setenv("QM_REGION", "three", 1);  // replaced in place, outside the store
  // An in-place setenv does not raise the generation, so only the comparison of entry pointers can
  // reveal the change.
  EXPECT_TRUE(holds(scriptEnvironment(launch), "QM_REGION=three"));
  setVariable("QM_REGION", "", VariableOrigin::Site);
  for (const char* entry : scriptEnvironment(launch)) {
    // Searching backwards from position 0 can match only at the start, so this tests for the
    // prefix alone.
    EXPECT_NE(std::string(entry).rfind("QM_REGION=", 0), 0u) << entry;
  }
}
