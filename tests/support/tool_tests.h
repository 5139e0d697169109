// Helpers for the site tools' unit tests: the checker's findings compared by their leading text,
// and lists written as one text.
#ifndef QUILLMERE_TESTS_SUPPORT_TOOL_TESTS_H_
#define QUILLMERE_TESTS_SUPPORT_TOOL_TESTS_H_

#include <string>
#include <string_view>
#include <vector>

#include "tools/check/diagnostic.h"

// `items` in order, each after `separator` once the text so far is not empty (so empty items at the
// front leave no separator); empty for no items.
std::string joined(const std::vector<std::string>& items, std::string_view separator);

// Fails the test unless there are as many findings as `expected` lines and each finding, written
// as "line:column severity: message", begins with the expected line at its place.
void expectFindings(const std::vector<Finding>& findings, const std::vector<std::string>& expected);

#endif  // QUILLMERE_TESTS_SUPPORT_TOOL_TESTS_H_
