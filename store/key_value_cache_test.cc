// Tests for keeping the configuration and alias files between requests: what a use yields is what
// reading the file yields, and a changed file is read again on the very next use.
#include "store/key_value_cache.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "store/key_value_file.h"
#include "store/variable_store.h"
#include "tests/support/temp_dir.h"

namespace {

class KeyValueCacheTest : public TempDirTest {};

// The environment and the origin of each entry, as one text.
std::string variablesNow() {
  std::string out;
  for (const StoredEntry& entry : storedEntries()) {
    out.append(entry.text).append("@").append(std::to_string(static_cast<int>(entry.origin)));
    out += "|";
  }
  return out;
}

// A later change of a file gets a later time from the file system's clock only after its tick.
void waitForTheClockTick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

TEST_F(KeyValueCacheTest, YieldsWhatReadingTheFileYields) {
  const std::string files[] = {
      "A 1\na 2\nB\nC=x\n\"D E\" \"f g\"\nF \"\"\n# G 3\n",
      "home a.html\nhome b.html\nhomepage c\n\"my page\" \"dir/my page.html\"\n",
      std::string("home\0x a\nother y\r\n", 19),
      "",
  };
  const std::string names[] = {"A", "a", "home", "my page", "other", "", "nosuch"};
  const SavedVariables start = saveVariables();
  for (std::int64_t settled : {std::int64_t{0}, kSettledNanoseconds}) {
    for (std::size_t i = 0; i < std::size(files); ++i) {
      SCOPED_TRACE(files[i] + " settled " + std::to_string(settled));
      // A name of its own for each file, so that no kept version of another stands in for it.
      const std::string name = "site" + std::to_string(i) + std::to_string(settled) + ".cfg";
      writeFile(name, files[i]);
      KeyValueFileCache cache;
      cache.settledNanoseconds = settled;
      // Twice through the cache: read, then (when settled is 0) kept.
      for (int use = 0; use < 2; ++use) {
        restoreVariables(start);
        applyConfigurationFile(name);
        const std::string read = variablesNow();
        restoreVariables(start);
        applyConfigurationFile(name, cache);
        EXPECT_EQ(variablesNow(), read);
        for (const std::string& entryPoint : names) {
          EXPECT_EQ(lookUpAlias(name, entryPoint, cache), lookUpAlias(name, entryPoint))
              << entryPoint;
        }
      }
      EXPECT_EQ(cache.files.size(), settled == 0 ? 1u : 0u);
    }
  }
  // A missing file and a directory yield nothing, as reading them does.
  ASSERT_EQ(mkdir("directory", 0755), 0);
  KeyValueFileCache cache;
  for (const char* name : {"missing.cfg", "directory"}) {
    restoreVariables(start);
    applyConfigurationFile(name, cache);
    EXPECT_EQ(variablesNow(), (restoreVariables(start), variablesNow())) << name;
    EXPECT_FALSE(lookUpAlias(name, "home", cache)) << name;
  }
}

TEST_F(KeyValueCacheTest, ChangedFileIsReadAgainOnTheNextUse) {
  struct ChangeCase {
    const char* what;
    void (*change)();  // changes aliases.usr, whose "home" entry was "pages/one.html"
    const char* expected;
  };
  const ChangeCase cases[] = {
      {"rewritten in place, same size, within the second",
       [] { writeFile("aliases.usr", "home pages/two.html\n"); }, "pages/two.html"},
      {"replaced by rename, same size",
       [] {
         writeFile("aliases.new", "home pages/new.html\n");
         ASSERT_EQ(rename("aliases.new", "aliases.usr"), 0);
       },
       "pages/new.html"},
      {"grown", [] { writeFile("aliases.usr", "home pages/one.html.bak\n"); },
       "pages/one.html.bak"},
      {"removed", [] { ASSERT_EQ(unlink("aliases.usr"), 0); }, "(none)"},
      {"made unreadable as a directory",
       [] {
         ASSERT_EQ(unlink("aliases.usr"), 0);
         ASSERT_EQ(mkdir("aliases.usr", 0755), 0);
       },
       "(none)"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.what);
    rmdir("aliases.usr");
    writeFile("aliases.usr", "home pages/one.html\n");
    KeyValueFileCache cache;
    cache.settledNanoseconds = 0;  // kept at once, so that only the file's identity tells
    EXPECT_EQ(lookUpAlias("aliases.usr", "home", cache), "pages/one.html");
    ASSERT_EQ(cache.files.size(), 1u);
    waitForTheClockTick();
    c.change();
    const std::optional<std::string> path = lookUpAlias("aliases.usr", "home", cache);
    EXPECT_EQ(path.value_or("(none)"), c.expected);
  }
}

TEST_F(KeyValueCacheTest, ConfigurationChangeIsAppliedOnTheNextUse) {
  writeFile("quillmere.cfg", "QM_CACHED one\n");
  KeyValueFileCache cache;
  cache.settledNanoseconds = 0;
  applyConfigurationFile("quillmere.cfg", cache);
  EXPECT_STREQ(getVariable("QM_CACHED"), "one");
  waitForTheClockTick();
  writeFile("quillmere.cfg", "QM_CACHED two\n");
  applyConfigurationFile("quillmere.cfg", cache);
  EXPECT_STREQ(getVariable("QM_CACHED"), "two");
  EXPECT_EQ(variableOrigin("QM_CACHED"), VariableOrigin::Site);
}

TEST_F(KeyValueCacheTest, FileChangedJustBeforeItIsReadIsNotKept) {
  // Two changes within one tick of the file system's clock may leave the same times: a file read
  // so soon after its change is read again on each use, and the second change is seen.
  writeFile("aliases.usr", "home pages/one.html\n");
  KeyValueFileCache cache;
  EXPECT_EQ(lookUpAlias("aliases.usr", "home", cache), "pages/one.html");
  EXPECT_TRUE(cache.files.empty());
  writeFile("aliases.usr", "home pages/two.html\n");
  EXPECT_EQ(lookUpAlias("aliases.usr", "home", cache), "pages/two.html");
}

TEST_F(KeyValueCacheTest, KeepsABoundedNumberOfFiles) {
  KeyValueFileCache cache;
  cache.settledNanoseconds = 0;
  for (std::size_t i = 0; i < 3 * kMaxCachedFiles; ++i) {
    const std::string name = "aliases" + std::to_string(i) + ".usr";
    writeFile(name, "home " + std::to_string(i) + "\n");
    EXPECT_EQ(lookUpAlias(name, "home", cache), std::to_string(i));
  }
  EXPECT_EQ(cache.files.size(), kMaxCachedFiles);
  writeFile("big.usr", "home x\n" + std::string(kMaxCachedFileBytes, '#'));
  EXPECT_EQ(lookUpAlias("big.usr", "home", cache), "x");
  EXPECT_EQ(lookUpAlias("aliases0.usr", "home", cache), "0");
  EXPECT_EQ(cache.files.size(), kMaxCachedFiles);
}

}  // namespace
