// Tests for the environment a request is served with.
#include "tools/fcgi/request_environment.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Checks requestEnvironment by laying small parameter lists over one fixed start and comparing the
// result, joined with spaces, as a single line.
std::string joined(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& entry : entries) text += (text.empty() ? "" : " ") + entry;
  return text;
}

}  // namespace

// X and x stay apart, and X keeps its first place but takes its last value, so X=1, x=2, X=3 ends
// as "X=3 x=2". The strings with a zero byte are given a length of 3 because a plain literal would
// end at that byte.
TEST(RequestEnvironment, ParametersGoOverTheStartInOrderAndUnusableOnesAreLeftOut) {
  const std::vector<std::string> start = {"PATH=/bin", "LANG=C", "HOME=/root"};
  struct Case {
    std::vector<std::pair<std::string, std::string>> parameters;
    const char* expected;
  } cases[] = {
      {{}, "PATH=/bin LANG=C HOME=/root"},
      {{{"QUERY_STRING", "a=b"}, {"LANG", "de"}}, "PATH=/bin LANG=de HOME=/root QUERY_STRING=a=b"},
      {{{"X", "1"}, {"x", "2"}, {"X", "3"}}, "PATH=/bin LANG=C HOME=/root X=3 x=2"},
      {{{"EMPTY", ""}}, "PATH=/bin LANG=C HOME=/root EMPTY="},
      {{{"", "v"}, {"A=B", "v"}, {std::string("N\0M", 3), "v"}, {"V", std::string("a\0b", 3)}},
       "PATH=/bin LANG=C HOME=/root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(joined(requestEnvironment(start, c.parameters)), c.expected);
  }
}
