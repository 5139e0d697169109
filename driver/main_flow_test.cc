// Tests for the pass loop: which pass's output becomes the page when temporary files run out or a
// pass outgrows its bound.
#include "driver/main_flow.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "exec/file_stream.h"
#include "store/variable_store.h"
#include "template/processing_pass.h"

namespace {

// Makes temporary files until `remaining` reaches 0, then fails.
int remaining = 0;
FilePointer limitedMaker() {
  if (remaining <= 0) return nullptr;
  --remaining;
  return createTemporaryFile();
}

FilePointer fileHolding(const std::string& bytes) {
  FilePointer file = createTemporaryFile();
  std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  std::fflush(file.get());
  return file;
}

// Runs the pass loop over `document` and yields what reached standard output.
std::string pageFrom(const std::string& document, int temporaryFiles) {
  remaining = temporaryFiles;
  FilePointer input = fileHolding(document);
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  int capture = memfd_create("page", 0);
  dup2(capture, STDOUT_FILENO);
  runPassLoop(input.get(), limitedMaker);
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string page;
  lseek(capture, 0, SEEK_SET);
  char buffer[4096];
  ssize_t got;
  while ((got = read(capture, buffer, sizeof buffer)) > 0) page.append(buffer, got);
  close(capture);
  return page;
}

}  // namespace

TEST(PassLoop, PageIsTheLastCompletePass) {
  setVariable("OUTER", "<SPECIAL TYPE=DISPLAY NAME=INNER>", VariableOrigin::Site);
  setVariable("INNER", "deep", VariableOrigin::Site);
  const std::string document = "[<SPECIAL TYPE=DISPLAY NAME=OUTER>]";
  struct Case {
    int temporaryFiles;
    const char* page;
  } cases[] = {
      {0, "[<SPECIAL TYPE=DISPLAY NAME=INNER>]"},  // one pass, straight to standard output
      {1, "[<SPECIAL TYPE=DISPLAY NAME=INNER>]"},  // the second file fails: the first pass's output
      {2, "[deep]"},                               // the third file fails after a changing pass
      {3, "[deep]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.temporaryFiles);
    EXPECT_EQ(pageFrom(document, c.temporaryFiles), c.page);
  }
}

TEST(PassLoop, EveryByteOfTheLastOutputIsCopied) {
  std::string document("a\0b<x>\0", 7);
  document += std::string(200000, '\0') + "end";
  EXPECT_EQ(pageFrom(document, 5), document);
  EXPECT_EQ(pageFrom("", 5), "");
}

TEST(PassLoop, StopsAfterTheLastAllowedPass) {
  // Each pass turns one COUNT into two, so every pass reports a change.
  setVariable("COUNT", "<SPECIAL TYPE=DISPLAY NAME=STEP>", VariableOrigin::Site);
  setVariable("STEP", "x<SPECIAL TYPE=DISPLAY NAME=STEP>", VariableOrigin::Site);
  std::string page = pageFrom("<SPECIAL TYPE=DISPLAY NAME=COUNT>", 1000);
  EXPECT_EQ(page, std::string(kMaxPasses - 1, 'x') + "<SPECIAL TYPE=DISPLAY NAME=STEP>");
}

TEST(PassLoop, OutgrowingTheBoundServesThePreviousPass) {
  // The value doubles the page with every pass; the pass that would pass the bound is thrown away.
  // Long filler between the directives keeps the passes cheap.
  const std::string tag = "<SPECIAL TYPE=DISPLAY NAME=TWICE>";
  const std::string twice = tag + std::string(1 << 16, 'x') + tag;
  setVariable("TWICE", twice, VariableOrigin::Site);
  std::string page = pageFrom(tag, 1000);
  ASSERT_FALSE(page.empty());
  EXPECT_LE(static_cast<std::int64_t>(page.size()), kMaxPassOutputBytes);
  EXPECT_GT(static_cast<std::int64_t>(page.size()) * 2, kMaxPassOutputBytes / 2);
  EXPECT_EQ(page.substr(0, twice.size()), twice);
  EXPECT_EQ(page.substr(page.size() - tag.size()), tag);
}
