// Checks the configuration file and the alias file as the key/value reader takes them: every entry
// that the reader ignores, cuts short or splits differently from how its line reads is reported.
#ifndef QUILLMERE_TOOLS_CHECK_KEY_VALUE_CHECK_H_
#define QUILLMERE_TOOLS_CHECK_KEY_VALUE_CHECK_H_

#include <string>
#include <string_view>
#include <vector>

#include "tools/check/diagnostic.h"

// Reduces the raw bytes of a key/value file as the reader does (the content ends before the first
// 0x1A byte; CR LF becomes LF) and yields the content the reader scans. When a 0x1A byte hides
// bytes after it, reports that, at the end of the content, under `fileName`. `raw` must be shorter
// than 2^31 bytes.
std::string readableKeyValueContent(std::string raw, const std::string& fileName,
                                    std::vector<Finding>& findings);

// Checks `content` (as readableKeyValueContent yields it) as the configuration file and appends
// the findings under `fileName`: unclosed quotes, entries ignored for an empty or zero key or
// value, keys holding "=", a file that ends after a key and blanks, bare values followed by more
// words on their line, quoted texts that run across a line end, names set twice. Appends the name
// of every variable an entry assigns, upper-cased, to `assignedNames`.
void checkConfigurationContent(std::string_view content, const std::string& fileName,
                               std::vector<Finding>& findings,
                               std::vector<std::string>& assignedNames);

// An alias entry that a request can reach: the first entry for its entry point, with a template
// path.
struct AliasEntry {
  std::string entryPoint;
  std::string templatePath;
  Position position;  // of the template path's first byte in the alias file
};

// Checks `content` (as readableKeyValueContent yields it) as the alias file and appends the
// findings under `fileName`: the format's surprises as for the configuration file, and entries that
// can never match (ignored, listed again, holding "&" or "=", without a template path). Yields the
// entries a request can reach, in the order of the file.
std::vector<AliasEntry> checkAliasContent(std::string_view content, const std::string& fileName,
                                          std::vector<Finding>& findings);

#endif  // QUILLMERE_TOOLS_CHECK_KEY_VALUE_CHECK_H_
