// Tests for what a script command is given.
#include "exec/script_runner.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "store/variable_store.h"

namespace {

bool holds(const std::vector<std::string>& entries, const std::string& entry) {
  for (const std::string& e : entries) {
    if (e == entry) return true;
  }
  return false;
}

}  // namespace

TEST(ScriptRunner, LaunchVariablesKeepTheirRecordedValues) {
  setenv("PATH", "/usr/bin:/bin", 1);
  setenv("Perl5Lib", "/site/lib", 1);
  unsetenv("PERL5OPT");
  recordLaunchEnvironment();
  setVariable("path", "evil", VariableOrigin::Outside);
  setVariable("PERL5OPT", "-Mevil", VariableOrigin::Outside);
  setVariable("perl5lib", "/evil", VariableOrigin::Site);
  setVariable("LD_PRELOAD", "/evil.so", VariableOrigin::Outside);
  setVariable("BASH_FUNC_perl%%", "() { evil; }", VariableOrigin::Outside);
  setVariable("VISIBLE", "yes", VariableOrigin::Outside);
  std::vector<std::string> environment = scriptEnvironment();
  EXPECT_TRUE(holds(environment, "PATH=/usr/bin:/bin"));
  EXPECT_TRUE(holds(environment, "Perl5Lib=/site/lib"));
  EXPECT_TRUE(holds(environment, "VISIBLE=yes"));
  for (const std::string& entry : environment) {
    EXPECT_EQ(entry.find("evil"), std::string::npos) << entry;
  }
  EXPECT_TRUE(isLaunchVariable("ld_library_path"));
  EXPECT_TRUE(isLaunchVariable("Ifs"));
  EXPECT_FALSE(isLaunchVariable("PATHS"));
  EXPECT_FALSE(isLaunchVariable("HTTP_PATH"));
}

TEST(ScriptRunner, EnvironmentFitsWhatTheSystemCanPass) {
  std::string huge = "HUGE=" + std::string(200 * 1024, 'h');
  std::string edge = "EDGE=" + std::string(128 * 1024 - 1 - 5, 'e');  // exactly the longest allowed
  std::vector<std::string> fitted = fitEnvironment({"A=1", huge, edge, "B=2"});
  EXPECT_EQ(fitted, (std::vector<std::string>{"A=1", edge, "B=2"}));

  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i)
    many.push_back("V" + std::to_string(i) + "=" + std::string(100000 + i, 'v'));
  many.push_back("SMALL=1");
  fitted = fitEnvironment(many);
  std::size_t total = 0;
  for (const std::string& entry : fitted) total += entry.size() + 1;
  EXPECT_LE(total, 1024u * 1024u);
  EXPECT_EQ(fitted.back(), "SMALL=1");
  EXPECT_EQ(fitted.front().substr(0, 3), "V0=");  // the shortest of the long ones stay
}
