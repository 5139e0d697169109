// The key/value files that a process serving request after request reads for each request (the
// configuration file, the alias file), kept parsed from one request to the next while each file is
// unchanged. Every use looks at the file's identity (exec/file_identity.h: device, inode, size and
// both times to the nanosecond) and reads the file again when any of it differs, so that an edited
// or replaced file is read on the very next use: a use yields what reading the file then yields.
#ifndef QUILLMERE_STORE_KEY_VALUE_CACHE_H_
#define QUILLMERE_STORE_KEY_VALUE_CACHE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "exec/file_identity.h"

// How long a file must have stood unchanged when it is read for what was read to be kept. A file
// system records the times of a change only to the tick of its clock (a few milliseconds, a second
// or two on some), so a second change within the tick of the first may leave every time as it
// was; a file changed so recently is read again on each use until it has stood this long.
constexpr std::int64_t kSettledNanoseconds = 3'000'000'000;
// The most files kept, and the largest kept: a larger file is read on each use.
constexpr std::size_t kMaxCachedFiles = 8;
constexpr std::int64_t kMaxCachedFileBytes = 1 << 20;

// One file as it was read.
struct CachedKeyValueFile {
  FileIdentity identity;
  std::vector<std::pair<std::string, std::string>> entries;  // as readKeyValueFile hands them
  // Each key's first value, made at the first alias look-up in this version of the file.
  std::unordered_map<std::string, std::string> firstValues;
  bool indexed = false;
};

// What a process keeps; it owns it and hands it to each request.
struct KeyValueFileCache {
  std::vector<CachedKeyValueFile> files;  // the earliest read first
  std::int64_t settledNanoseconds = kSettledNanoseconds;
};

// Assigns what applyConfigurationFile(fileName) would assign now, entry by entry in the same order
// and with the same origin, from `cache` while the file is unchanged.
void applyConfigurationFile(const std::string& fileName, KeyValueFileCache& cache);

// What lookUpAlias(aliasFileName, entryPointName) would yield now, from `cache` while the file is
// unchanged.
std::optional<std::string> lookUpAlias(const std::string& aliasFileName,
                                       std::string_view entryPointName, KeyValueFileCache& cache);

#endif  // QUILLMERE_STORE_KEY_VALUE_CACHE_H_
