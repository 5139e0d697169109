// Tests for the tracer's command line and the CGI variables of the request it makes.
#include "tools/trace/trace_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Joins the request's variables into one string, in the order requestVariables gives them, so a
// single comparison checks names, values and order. A variable to be removed has an empty value
// and shows as "NAME=".
std::string variablesOf(const TraceOptions& options) {
  std::string text;
  for (const auto& [name, value] : requestVariables(options)) {
    text += (text.empty() ? "" : " ") + name + "=" + value;
  }
  return text;
}

TEST(TraceOptions, ReadsEveryOptionAndMakesTheRequestAWebServerWould) {
  TraceOptions options;
  std::string error;
  // ASSERT rather than EXPECT, because the checks below read options that a failed parse may have
  // left incomplete.
  ASSERT_EQ(parseTraceArguments({"--param", "who=Ada", "--header", "User-Agent=x y", "--param",
                                 "empty=", "--format", "json", "-o", "-", "home"},
                                options, error),
            TraceArguments::Run)
      << error;
  EXPECT_EQ(options.entryPoint, "home");
  EXPECT_EQ(options.pageFile, "-");
  EXPECT_EQ(options.format, TraceFormat::Json);
  EXPECT_EQ(traceRequestText(options), "home&who=Ada&empty=");
  EXPECT_EQ(variablesOf(options),
            "REQUEST_METHOD=GET QUERY_STRING=home&who=Ada&empty= CONTENT_LENGTH= "
            "HTTP_USER_AGENT=x y");
  options.post = true;
  // The body is the same text the GET carried: "home&" is 5 bytes, "who=Ada&" 8 and "empty=" 6,
  // hence CONTENT_LENGTH=19.
  EXPECT_EQ(variablesOf(options),
            "REQUEST_METHOD=POST CONTENT_LENGTH=19 "
            "CONTENT_TYPE=application/x-www-form-urlencoded QUERY_STRING= HTTP_USER_AGENT=x y");
  // A Content-Type header replaces the form encoding; it comes after it.
  options.headers.push_back("content-type=text/plain");
  EXPECT_EQ(variablesOf(options),
            "REQUEST_METHOD=POST CONTENT_LENGTH=19 "
            "CONTENT_TYPE=application/x-www-form-urlencoded QUERY_STRING= HTTP_USER_AGENT=x y "
            "CONTENT_TYPE=text/plain");

  TraceOptions afterDashes;
  // After "--" a word with a leading dash is taken as ENTRY, not as an option.
  ASSERT_EQ(parseTraceArguments({"--post", "--", "-entry"}, afterDashes, error),
            TraceArguments::Run);
  EXPECT_TRUE(afterDashes.post);
  EXPECT_EQ(afterDashes.entryPoint, "-entry");
  // Help is recognised even after ENTRY has been read.
  EXPECT_EQ(parseTraceArguments({"home", "-h"}, afterDashes, error), TraceArguments::Help);
}

TEST(TraceOptions, HeaderNamesBecomeTheirCgiVariables) {
  struct Case {
    const char* name;
    const char* variable;
  } cases[] = {
      {"User-Agent", "HTTP_USER_AGENT"},    {"accept-language", "HTTP_ACCEPT_LANGUAGE"},
      {"X_Forwarded", "HTTP_X_FORWARDED"},  {"Content-Type", "CONTENT_TYPE"},
      {"CONTENT-LENGTH", "CONTENT_LENGTH"}, {"Cookie", "HTTP_COOKIE"},
  };
  for (const Case& c : cases) {
    // Names the failing row, since the expectation's line is the same for the whole table.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(headerVariable(c.name), c.variable);
  }
}

}  // namespace
