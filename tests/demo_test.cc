// End-to-end cases on the demo site itself (examples/site): what its pages teach must hold against
// a hostile request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/key_value_file.h"
#include "tests/support/cgi_run.h"
#include "tests/support/end_to_end.h"
#include "tests/support/requests.h"

namespace {

std::string demoDirectory() { return sourceDirectory() + "/examples/site"; }

// The keys of one of the demo's key/value files, as the program reads them.
std::vector<std::string> keysOf(const std::string& file) {
  std::vector<std::string> keys;
  readKeyValueFile(demoDirectory() + "/" + file, [&](std::string_view key, std::string_view) {
    keys.emplace_back(key);
    return HandlerAnswer::GoOn;
  });
  return keys;
}

CgiResult serveDemo(const std::string& entry) {
  CgiRun run;
  run.directory = demoDirectory();
  run.environment = query(entry);
  return runCgi(run);
}

// Every <style> and <script> element of `page`, start tag to end tag, one after the other.
std::string styleAndScriptElements(const std::string& page) {
  std::string found;
  for (const char* element : {"style", "script"}) {
    const std::string open = std::string("<") + element;
    const std::string close = std::string("</") + element + ">";
    for (std::size_t at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
      const std::size_t end = page.find(close, at);
      found += page.substr(at, end == std::string::npos ? std::string::npos : end - at) + "\n";
    }
  }
  return found;
}

// "" when the two texts are the same, else their first line that differs.
std::string firstDifference(const std::string& actual, const std::string& expected) {
  std::size_t line = 1, at = 0;
  while (at < actual.size() && at < expected.size()) {
    const std::size_t a = actual.find('\n', at), e = expected.find('\n', at);
    if (actual.compare(at, a - at, expected, at, e - at) != 0) {
      return "line " + std::to_string(line) + ": " + actual.substr(at, a - at) + " in place of " +
             expected.substr(at, e - at);
    }
    at = a + 1;
    ++line;
  }
  return actual.size() == expected.size() ? ""
                                          : "line " + std::to_string(line) + ": lengths differ";
}

}  // namespace

TEST(Demo, RequestsCannotRewriteStyleOrScripts) {
  // A request may replace any variable the configuration file sets, and DISPLAY escapes for HTML
  // text only, which is no protection inside <style>: what a page puts there must come from the
  // templates or an ADD, which runs after the parameters.
  const std::string hostile = "red}body{display:none}x{";
  const std::vector<std::string> variables = keysOf("quillmere.cfg");
  ASSERT_FALSE(variables.empty());
  const std::vector<std::string> entryPoints = keysOf("quillmere.usr");
  ASSERT_FALSE(entryPoints.empty());
  for (const std::string& entry : entryPoints) {
    SCOPED_TRACE(entry);
    std::string query = entry;
    for (const std::string& name : variables) query += "&" + name + "=" + hostile;
    for (const char* name : {"PAGE", "ACCENT"}) query += std::string("&") + name + "=" + hostile;
    const CgiResult plain = serveDemo(entry);
    const CgiResult attacked = serveDemo(query);
    ASSERT_EQ(plain.exitStatus, 0);
    ASSERT_EQ(attacked.exitStatus, 0);
    const std::string elements = styleAndScriptElements(plain.output);
    EXPECT_NE(elements, "");
    EXPECT_EQ(firstDifference(styleAndScriptElements(attacked.output), elements), "");
  }
}
