// A temporary directory that a test changes into and that is removed, with everything in it, when
// the test ends; the files a test writes and reads there, and anonymous temporary files.
#ifndef QUILLMERE_TESTS_SUPPORT_TEMP_DIR_H_
#define QUILLMERE_TESTS_SUPPORT_TEMP_DIR_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "exec/file_stream.h"
#include "tests/support/process_state.h"

// Makes a fresh directory under the system's temporary directory; removes it on destruction.
struct ScopedTempDir {
  ScopedTempDir();
  ~ScopedTempDir();
  std::string path;
};

// Writes `content` to `path`, making the directories in front of it. Fails the test on error.
void writeFile(const std::string& path, const std::string& content);

// The whole content of `path`, or the empty text when it cannot be read.
std::string readFile(const std::string& path);

// Every path below `directory`, relative to it, sorted; empty when it cannot be read.
std::vector<std::string> filesUnder(const std::string& directory);

// A new anonymous temporary file holding `bytes`, positioned after them; nullptr when none can be
// made.
FilePointer fileHolding(const std::string& bytes);

// Every byte of `file`, read from its first (what its stream has buffered is written out first);
// empty when it cannot be read.
std::string contentOf(std::FILE* file);

// A fixture that makes a temporary directory and changes into it; TearDown goes back to the
// starting directory, removes it, and puts the environment back as ProcessStateTest does.
class TempDirTest : public ProcessStateTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::unique_ptr<ScopedTempDir> dir;
};

#endif  // QUILLMERE_TESTS_SUPPORT_TEMP_DIR_H_
