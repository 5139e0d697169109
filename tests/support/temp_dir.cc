// Temporary directories for tests.
#include "tests/support/temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>

// Gives tests a scratch directory and the helpers to fill, read and list it. ScopedTempDir owns
// the directory, and its path stays empty when mkdtemp fails. TempDirTest joins it to the saved
// process state, so the order of its steps matters.
ScopedTempDir::ScopedTempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/quillmere-test-XXXXXX";
  if (mkdtemp(pattern.data()) != nullptr) path = pattern;
}

ScopedTempDir::~ScopedTempDir() {
  if (path.empty()) return;
  std::error_code ignored;
  // Give back permissions a test took away, so that everything can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Done before the iterator advances, because increment opens the directory it stands on and
    // would fail on one without owner permissions.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  std::filesystem::remove_all(path, ignored);
}

void writeFile(const std::string& path, const std::string& content) {
  std::filesystem::path target(path);
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // ASSERT returns from this function only; the caller carries on after a failure.
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> filesUnder(const std::string& directory) {
  std::vector<std::string> found;
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(directory, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    found.push_back(std::filesystem::relative(it->path(), directory).string());
  }
  // Directory iteration has no fixed order; sorting lets two listings be compared with ==.
  std::sort(found.begin(), found.end());
  return found;
}

void TempDirTest::SetUp() {
  // Saves the state before chdir, so that the starting directory is the one restored.
  ProcessStateTest::SetUp();
  dir = std::make_unique<ScopedTempDir>();
  ASSERT_FALSE(dir->path.empty());
  ASSERT_EQ(chdir(dir->path.c_str()), 0);
}

void TempDirTest::TearDown() {
  saved->restore();  // out of the directory before it goes
  dir.reset();
  // Destroying the saved state restores it a second time, which finds the directory already back.
  ProcessStateTest::TearDown();
}

FilePointer fileHolding(const std::string& bytes) {
  FilePointer file = createTemporaryFile();
  if (!file) return file;
  std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  // Pushes the bytes out of the stream's buffer, so that a reader using the descriptor sees them.
  std::fflush(file.get());
  return file;
}

std::string contentOf(std::FILE* file) {
  std::unique_ptr<unsigned char[]> bytes;
  // The 64-bit type matters: 1 shifted by 31 is 2147483648, one more than a 32-bit int holds.
  const std::int64_t length = readWholeFile(file, bytes, std::int64_t{1} << 31);
  return length <= 0 ? std::string() : std::string(reinterpret_cast<char*>(bytes.get()), length);
}
