// Fuzzes the key/value reader shared by the configuration file and the alias file: raw bytes in,
// entries out. Checks that every raw entry stays inside the content and follows the one before it,
// that the entry step hands on only non-empty texts without zero bytes, that a handler's Stop ends
// the scan at once, and that reading the bytes from a file yields the same entries.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "store/key_value_file.h"

namespace {

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "key/value invariant broken: %s\n", what);
  std::abort();
}

bool rangeInside(std::int32_t first, std::int32_t last, std::int32_t length) {
  if (first > last) return first >= 0 && first <= length;  // empty range
  return first >= 0 && last < length;
}

std::vector<std::pair<std::string, std::string>> entriesOf(std::string_view content) {
  std::vector<std::pair<std::string, std::string>> entries;
  readKeyValueContent(content, [&](std::string_view key, std::string_view value) {
    entries.emplace_back(key, value);
    return HandlerAnswer::GoOn;
  });
  return entries;
}

const std::string& scratchFile() {
  static const std::string path = [] {
    std::string pattern = "/tmp/quillmere-kv-fuzz-XXXXXX";
    int descriptor = mkstemp(pattern.data());
    check(descriptor >= 0, "scratch file");
    close(descriptor);
    return pattern;
  }();
  return path;
}

struct RemoveScratch {
  ~RemoveScratch() { unlink(scratchFile().c_str()); }
};
RemoveScratch removeScratchAtExit;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);

  // The text-mode reduction: cut at the first Ctrl-Z, one byte fewer for every CR LF pair.
  std::string content = raw;
  reduceTextMode(content);
  const std::string_view kept = std::string_view(raw).substr(0, raw.find('\x1a'));
  std::size_t pairs = 0;
  for (std::size_t i = 0; i + 1 < kept.size(); ++i) pairs += kept[i] == '\r' && kept[i + 1] == '\n';
  check(content.size() == kept.size() - pairs, "text-mode reduction length");
  check(content.find('\x1a') == std::string::npos, "Ctrl-Z survives reduction");

  // Raw entries on the unreduced bytes, so that CR and Ctrl-Z reach the scanner too.
  const auto length = static_cast<std::int32_t>(raw.size());
  std::int32_t previousEnd = -1;
  std::size_t handed = 0;
  scanKeyValueContent(raw, [&](const KeyValueRawEntry& entry) {
    check(entry.entryFirst > previousEnd, "entries overlap");
    check(entry.entryFirst >= 0 && entry.entryFirst < length, "entry start outside content");
    check(entry.endIndex >= entry.entryFirst && entry.endIndex <= length, "entry end outside");
    check(entry.keyFirst >= entry.entryFirst, "key before its entry");
    check(rangeInside(entry.keyFirst, entry.keyLast, length), "key range outside content");
    check(entry.keyLast < entry.endIndex, "key runs past the entry's end");
    if (entry.hasValue) {
      check(rangeInside(entry.valueFirst, entry.valueLast, length), "value range outside");
      check(entry.valueFirst > entry.keyLast, "value before key");
      check(entry.valueLast < entry.endIndex, "value runs past the entry's end");
    }
    if (raw[static_cast<std::size_t>(entry.entryFirst)] != '"') {
      for (std::int32_t i = entry.keyFirst; i <= entry.keyLast; ++i) {
        check(!isWhitespace(static_cast<unsigned char>(raw[static_cast<std::size_t>(i)])),
              "whitespace inside a bare key");
      }
    }
    previousEnd = entry.endIndex;
    handed += keyValueUse(raw, entry) == KeyValueUse::Handed;
    return HandlerAnswer::GoOn;
  });

  const std::vector<std::pair<std::string, std::string>> rawEntries = entriesOf(raw);
  check(rawEntries.size() == handed, "entry step and reader disagree");
  for (const auto& [key, value] : rawEntries) {
    check(!key.empty() && !value.empty(), "empty key or value handed on");
    check(key.find('\0') == std::string::npos && value.find('\0') == std::string::npos,
          "zero byte handed on");
  }

  // Stop ends the scan at once, after exactly the entries seen so far.
  const std::vector<std::pair<std::string, std::string>> entries = entriesOf(content);
  for (std::size_t stopAfter = 1; stopAfter <= 2; ++stopAfter) {
    std::size_t calls = 0;
    readKeyValueContent(content, [&](std::string_view, std::string_view) {
      ++calls;
      return calls == stopAfter ? HandlerAnswer::Stop : HandlerAnswer::GoOn;
    });
    check(calls == std::min(stopAfter, entries.size()), "Stop did not end the scan");
  }

  // The same bytes read from a file give the same entries.
  FILE* file = std::fopen(scratchFile().c_str(), "wb");
  check(file != nullptr, "scratch file opens");
  check(std::fwrite(raw.data(), 1, raw.size(), file) == raw.size(), "scratch file written");
  std::fclose(file);
  std::vector<std::pair<std::string, std::string>> fromFile;
  readKeyValueFile(scratchFile(), [&](std::string_view key, std::string_view value) {
    fromFile.emplace_back(key, value);
    return HandlerAnswer::GoOn;
  });
  check(fromFile == entries, "file and content readers disagree");
  return 0;
}
