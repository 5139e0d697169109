// Tests for the directory that temporary files fall back to.
#include "exec/file_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

class TemporaryFiles : public TempDirTest {};

}  // namespace

TEST_F(TemporaryFiles, DirectoryIsTmpdirAsRecorded) {
  struct Case {
    const char* tmpdir;  // nullptr: unset
    std::string expected;
  } cases[] = {
      {nullptr, "/tmp"},
      {"", "/tmp"},
      {"/srv/private-tmp", "/srv/private-tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpdir == nullptr ? "(unset)" : c.tmpdir);
    unsetenv("TMPDIR");
    if (c.tmpdir != nullptr) setenv("TMPDIR", c.tmpdir, 1);
    const std::string recorded = recordTemporaryDirectory();
    setenv("TMPDIR", "/chosen-by-a-request", 1);  // a later assignment changes nothing
    EXPECT_EQ(recorded, c.expected);
  }
}

TEST_F(TemporaryFiles, AnonymousFileInADirectoryLeavesNoName) {
  ASSERT_EQ(filesUnder(dir->path), std::vector<std::string>{});
  FilePointer file = createAnonymousFileIn(dir->path);
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fputs("page bytes", file.get()), 1);
  ASSERT_EQ(std::fflush(file.get()), 0);
  EXPECT_EQ(fileSize(file.get()), 10);
  EXPECT_EQ(filesUnder(dir->path), std::vector<std::string>{});
  EXPECT_EQ(createAnonymousFileIn(dir->path + "/missing"), nullptr);
}

TEST_F(TemporaryFiles, OpenFailureNamesWhyAFileDidNotOpen) {
  const std::string base = dir->path + "/";
  ASSERT_EQ(mkdir((base + "sub").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((base + "pipe").c_str(), 0644), 0);
  FilePointer secret(std::fopen((base + "secret").c_str(), "w"));
  ASSERT_NE(secret, nullptr);
  secret.reset();
  ASSERT_EQ(chmod((base + "secret").c_str(), 0), 0);
  ASSERT_EQ(chmod(dir->path.c_str(), 0755), 0);
  struct Case {
    std::string name;
    OpenFailure expected;
  } cases[] = {
      {"missing", OpenFailure::Missing},          {"missing/page.html", OpenFailure::Missing},
      {"sub", OpenFailure::NotRegularFile},       {"pipe", OpenFailure::NotRegularFile},
      {"/dev/null", OpenFailure::NotRegularFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.name[0] == '/' ? c.name : base + c.name;
    EXPECT_EQ(openFileForReading(path.c_str()), nullptr);
    EXPECT_EQ(openFailureOf(path.c_str()), c.expected);
  }
  // A file that is there but may not be read, seen as a user that file permissions hold back.
  const std::string secretPath = base + "secret";
  EXPECT_EQ(asUnprivilegedUser([&] {
              const bool opened = openFileForReading(secretPath.c_str()) != nullptr;
              return std::string(opened ? "opened" : "") +
                     (openFailureOf(secretPath.c_str()) == OpenFailure::Unreadable ? "unreadable"
                                                                                   : "other");
            }),
            "unreadable");
}

TEST_F(TemporaryFiles, AFileOpenedForReadingBlocksAndReadsItsBytes) {
  const std::string path = dir->path + "/page.html";
  FilePointer plain(std::fopen(path.c_str(), "w"));
  ASSERT_GE(std::fputs("<p>page</p>", plain.get()), 0);
  plain.reset();
  FilePointer opened = openFileForReading(path.c_str());
  ASSERT_NE(opened, nullptr);
  const int flags = fcntl(fileno(opened.get()), F_GETFL);
  EXPECT_EQ(flags & (O_ACCMODE | O_NONBLOCK | O_APPEND), O_RDONLY);
  EXPECT_EQ(contentOf(opened.get()), "<p>page</p>");
}

TEST_F(TemporaryFiles, ASealedFileIsReadOnlyAndLookedThroughAsItWasRead) {
  // Words anywhere, across the pieces an unsealed file is read in, and at its very end; the files
  // of a megabyte and more are looked through in a mapping.
  const std::string filler((1 << 16) - 3, 'x');
  const std::string texts[] = {"",
                               "no word here",
                               filler + "SPECIAL",
                               filler + "scrip" + "t",
                               filler + filler + "spe",
                               "<SCRIPT",
                               std::string(3 << 16, 's'),
                               std::string(1 << 20, 'x') + "scRipt",
                               std::string(1 << 20, 's')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    FilePointer plain = fileHolding(text);
    FilePointer sealed = fileHolding(text);
    ASSERT_TRUE(sealOwnFile(sealed.get()));
    constexpr std::string_view kWords[] = {"SPECIAL", "SCRIPT"};
    EXPECT_EQ(fileHoldsUpcasedWord(sealed.get(), kWords),
              fileHoldsUpcasedWord(plain.get(), kWords));
    // Neither a write nor a change of size gets through, from this descriptor or another.
    const int descriptor = fileno(sealed.get());
    EXPECT_EQ(pwrite(descriptor, "x", 1, 0), -1);
    EXPECT_NE(ftruncate(descriptor, static_cast<off_t>(text.size() + 1)), 0);
    if (!text.empty()) {
      EXPECT_NE(ftruncate(descriptor, 0), 0);
    }
    const std::string other = "/proc/self/fd/" + std::to_string(descriptor);
    const int reopened = open(other.c_str(), O_WRONLY | O_APPEND);
    if (reopened >= 0) {
      EXPECT_EQ(write(reopened, "x", 1), -1);
      close(reopened);
    }
    EXPECT_EQ(contentOf(sealed.get()), text);
  }
  // A file in a directory is not sealed, and stays as it was.
  FilePointer inDirectory = createAnonymousFileIn(dir->path);
  ASSERT_NE(inDirectory, nullptr);
  EXPECT_FALSE(sealOwnFile(inDirectory.get()));
  EXPECT_EQ(pwrite(fileno(inDirectory.get()), "x", 1, 0), 1);
}

TEST_F(TemporaryFiles, AFileOfManyMegabytesIsReadWholeAndGivesItsPagesBackInPart) {
  // Large enough to be held in huge pages where the system has them; released a megabyte and
  // a bit at a time from an odd offset, as a pass gives its document back behind its walk.
  std::string text((9 << 20) + 123, '\0');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i * 7 % 26);
  FilePointer file = fileHolding(text);
  std::unique_ptr<unsigned char[]> bytes;
  ASSERT_EQ(readWholeFile(file.get(), bytes, std::int64_t{1} << 30),
            static_cast<std::int64_t>(text.size()));
  ASSERT_EQ(std::memcmp(bytes.get(), text.data(), text.size()), 0);
  const std::int64_t first = 4097 + (1 << 20);
  const std::int64_t last = first + (3 << 20) + 5000;
  ASSERT_TRUE(releasePages(bytes.get(), first, last));
  // The whole pages within the range, by address.
  const auto page = static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
  const auto base = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(bytes.get()));
  const std::int64_t from = (base + first + page - 1) / page * page - base;
  const std::int64_t to = (base + last) / page * page - base;
  std::vector<std::int64_t> looked = {from - 1, from, to - 1, to};
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(text.size()); i += 97) looked.push_back(i);
  for (std::int64_t i : looked) {
    const char expected = i >= from && i < to ? '\0' : text[static_cast<std::size_t>(i)];
    ASSERT_EQ(static_cast<char>(bytes[static_cast<std::size_t>(i)]), expected) << i;
  }
}
