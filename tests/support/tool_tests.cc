// Helpers for the site tools' unit tests.
#include "tests/support/tool_tests.h"

#include <gtest/gtest.h>

// Writes the checker's findings as text lines and compares them in order with the expected
// beginnings, joining the lines into one text for the failure message when the counts differ.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out;
}

void expectFindings(const std::vector<Finding>& findings,
                    const std::vector<std::string>& expected) {
  std::vector<std::string> lines;
  for (const Finding& finding : findings) {
    lines.push_back(std::to_string(finding.line) + ":" + std::to_string(finding.column) + " " +
                    std::string(severityName(finding.severity)) + ": " + finding.message);
  }
  EXPECT_EQ(lines.size(), expected.size()) << joined(lines, "\n");
  // A wrong count does not end the check, so the loop stops at the shorter list.
  for (std::size_t i = 0; i < lines.size() && i < expected.size(); ++i) {
    EXPECT_EQ(lines[i].substr(0, expected[i].size()), expected[i]) << "finding " << i;
  }
}
