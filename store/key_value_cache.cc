// Keeping the configuration and alias files parsed while they are unchanged.
#include "store/key_value_cache.h"

#include <algorithm>
#include <chrono>

#include "common/text.h"
#include "exec/file_stream.h"
#include "store/key_value_file.h"
#include "store/variable_store.h"

namespace {

std::int64_t nanosecondsNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The entries of the file `fileName` as reading it now yields them: the kept version while the
// file's identity is the one it was read with, otherwise read again, into `cache` when the file
// has stood unchanged long enough and is small enough, or into `unkept`. nullptr when the file
// yields no entries because it cannot be opened.
CachedKeyValueFile* entriesOf(const std::string& fileName, KeyValueFileCache& cache,
                              CachedKeyValueFile& unkept) {
  if (const std::optional<FileIdentity> now = identifyFile(fileName.c_str())) {
    for (CachedKeyValueFile& kept : cache.files) {
      if (kept.identity == *now) return &kept;
    }
  }
  // Taken before the file is looked at: a change made while it is read gives it a later time.
  const std::int64_t readAt = nanosecondsNow();
  FilePointer file = openFileForReading(fileName.c_str());
  if (!file) return nullptr;
  // The identity of what is read, which may be a file put in place since the look above.
  const std::optional<FileIdentity> opened = identifyOpenFile(file.get());
  unkept = CachedKeyValueFile();
  readKeyValueFile(file.get(), [&](std::string_view key, std::string_view value) {
    unkept.entries.emplace_back(key, value);
    return HandlerAnswer::GoOn;
  });
  const std::int64_t settledBefore = readAt - cache.settledNanoseconds;
  if (!opened || opened->size > kMaxCachedFileBytes ||
      opened->changedNanoseconds >= settledBefore || opened->modifiedNanoseconds >= settledBefore) {
    return &unkept;
  }
  unkept.identity = *opened;
  std::erase_if(cache.files, [&](const CachedKeyValueFile& kept) {
    return kept.identity.device == opened->device && kept.identity.inode == opened->inode;
  });
  if (cache.files.size() >= kMaxCachedFiles) cache.files.erase(cache.files.begin());
  cache.files.push_back(std::move(unkept));
  return &cache.files.back();
}

}  // namespace

void applyConfigurationFile(const std::string& fileName, KeyValueFileCache& cache) {
  CachedKeyValueFile unkept;
  CachedKeyValueFile* read = entriesOf(fileName, cache, unkept);
  if (read == nullptr) return;
  for (const auto& [key, value] : read->entries) setVariable(key, value, VariableOrigin::Site);
}

std::optional<std::string> lookUpAlias(const std::string& aliasFileName,
                                       std::string_view entryPointName, KeyValueFileCache& cache) {
  const std::string_view name = textBeforeZero(entryPointName);
  CachedKeyValueFile unkept;
  CachedKeyValueFile* read = entriesOf(aliasFileName, cache, unkept);
  if (read == nullptr) return std::nullopt;
  if (read == &unkept) {
    for (const auto& [key, value] : unkept.entries) {
      if (key == name) return value;
    }
    return std::nullopt;
  }
  CachedKeyValueFile& kept = *read;
  if (!kept.indexed) {
    for (const auto& [key, value] : kept.entries) kept.firstValues.emplace(key, value);
    kept.indexed = true;
  }
  const auto found = kept.firstValues.find(std::string(name));
  if (found == kept.firstValues.end()) return std::nullopt;
  return found->second;
}
