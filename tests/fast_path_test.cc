// The pass loop serves a document that holds no SPECIAL and no SCRIPT word without running the pass
// that would only copy it. These tests hold the loop to the plain algorithm (run passes until one
// reports no change, serve the last output) on many generated pages.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "driver/main_flow.h"
#include "exec/file_stream.h"
#include "store/variable_store.h"
#include "template/processing_pass.h"
#include "tests/support/pass_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// The variables the pages use, set afresh before every run, since ADD changes them. E and F insert
// the two halves of a directive, so that a directive appears only in a pass's output; G displays
// itself and keeps every pass busy up to the bound on passes; I inserts a server script region in a
// language that runs nothing, which the next pass removes.
void resetVariables() {
  const std::pair<const char*, const char*> values[] = {
      {"A", "plain value"},
      {"B", "<SPECIAL TYPE=DISPLAY NAME=A>"},
      {"C", "spe"},
      {"D", "cial"},
      {"E", "<SPEC"},
      {"F", "IAL TYPE=DISPLAY NAME=A>"},
      {"G", "<SPECIAL TYPE=DISPLAY NAME=G>"},
      {"H", "<b>scr</b>ipt"},
      {"I", "<SCRIPT RUNON=SERVER LANGUAGE=NONE>gone</SCRIPT>"},
      {"ADDED", ""},
  };
  for (const auto& [name, value] : values) setVariable(name, value, VariableOrigin::Site);
  setVariable("OUTSIDE", "<SPECIAL TYPE=DISPLAY NAME=A>", VariableOrigin::Outside);
}

// The page the plain algorithm serves for `document`.
std::string plainPage(const std::string& document) {
  resetVariables();
  PassFixture fixture;
  FilePointer input = fileHolding(document);
  FilePointer output;
  for (std::int32_t pass = 1;; ++pass) {
    output = createTemporaryFile();
    const PassResult result = processPass(fixture.context, input.get(), output.get());
    if (result != PassResult::Changed || pass == kMaxPasses) break;
    input = std::move(output);
  }
  return contentOf(output.get());
}

// The page the pass loop serves for `document`.
std::string loopPage(const std::string& document) {
  resetVariables();
  PassFixture fixture;
  FilePointer input = fileHolding(document);
  FilePointer page = createTemporaryFile();
  runPassLoop(fixture.context, input.get(), page.get(), [] { return createTemporaryFile(); });
  return contentOf(page.get());
}

// Pieces a generated page is made of: text, near misses of both words, ordinary and unclosed
// markup, zero bytes, and directives that insert values with and without further directives.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> all = {
      "text ",
      "special ",
      "Script ",
      "SPECIA",
      "SCRIP",
      "spe",
      "cial",
      "s",
      "\n",
      std::string("\0", 1),
      "<b>",
      "</b>",
      "<a href=\"special.html\">",
      "<p class='script'>",
      "<!-- special -->",
      "<!--",
      "-->",
      "<",
      ">",
      "<a ",
      "\"",
      "<SPECIAL>",
      "<special type=display name=A>",
      "<SPECIAL TYPE=DISPLAY NAME=B>",
      "<SPECIAL TYPE=DISPLAY NAME=C><SPECIAL TYPE=DISPLAY NAME=D>",
      "<SPECIAL TYPE=DISPLAY NAME=E><SPECIAL TYPE=DISPLAY NAME=F>",
      "<SPECIAL TYPE=DISPLAY NAME=H>",
      "<SPECIAL TYPE=DISPLAY NAME=OUTSIDE>",
      "<SPECIAL TYPE=DISPLAY NAME=UNDEFINED>",
      "<SPECIAL TYPE=DISPLAY NAME=ADDED>",
      "<SPECIAL TYPE=ADD NAME=ADDED VALUE=\"<SPECIAL TYPE=DISPLAY NAME=A>\">",
      "<SPECIAL TYPE=ADD NAME=ADDED VALUE=late>",
      "<SPECIAL TYPE=INCLUDE NAME=plain.html>",
      "<SPECIAL TYPE=INCLUDE NAME=active.html>",
      "<SPECIAL TYPE=INCLUDE NAME=missing.html>",
      "<SPECIAL TYPE=OTHER NAME=A>",
      "<script>x</script>",
      "<SCRIPT RUNON=CLIENT>x</SCRIPT>",
      "<SCRIPT RUNON=SERVER LANGUAGE=NONE><!-- not run --></SCRIPT>",
      "<SPECIAL TYPE=DISPLAY NAME=I>",
  };
  return all;
}

std::string generatedPage(std::mt19937& random) {
  std::string page;
  const std::size_t count = random() % 24;
  for (std::size_t i = 0; i < count; ++i) page += pieces()[random() % pieces().size()];
  return page;
}

class FastPath : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    writeFile("plain.html", "<i>a part</i> with no word\n");
    writeFile("active.html", "<SPECIAL TYPE=DISPLAY NAME=A> and spe<SPECIAL TYPE=DISPLAY NAME=D>");
  }
};

}  // namespace

TEST_F(FastPath, ServesWhatThePlainLoopServes) {
  std::mt19937 random(20240601);
  std::vector<std::string> pages = {"",
                                    "plain",
                                    "special",
                                    "<SPECIAL TYPE=DISPLAY NAME=A>",
                                    "<SPECIAL TYPE=DISPLAY NAME=G>",
                                    "<SPECIAL TYPE=DISPLAY NAME=E><SPECIAL TYPE=DISPLAY NAME=F>"};
  for (int i = 0; i < 600; ++i) pages.push_back(generatedPage(random));
  for (const std::string& page : pages) {
    SCOPED_TRACE(page);
    EXPECT_EQ(loopPage(page), plainPage(page));
  }
}

TEST_F(FastPath, FindsWordsAcrossReadPieces) {
  // The loop reads a document in pieces of 64 KiB; a word split by the end of a piece still counts.
  // The directive below only comes together in the first pass's output, so the second pass is the
  // one that must run; the lengths put its halves on every side of the first two piece ends.
  for (std::size_t piece : {std::size_t{1} << 16, std::size_t{2} << 16}) {
    for (std::size_t filler = piece - 10; filler <= piece + 8; ++filler) {
      SCOPED_TRACE(filler);
      const std::string page =
          std::string(filler, 'x') + "<SPECIAL TYPE=DISPLAY NAME=E><SPECIAL TYPE=DISPLAY NAME=F>";
      const std::string expected = std::string(filler, 'x') + "plain value";
      EXPECT_EQ(plainPage(page), expected);
      EXPECT_EQ(loopPage(page), expected);
      // The same split word in the template itself.
      const std::string written = std::string(filler, 'x') + "<SPECIAL TYPE=DISPLAY NAME=A>";
      EXPECT_EQ(loopPage(written), expected);
    }
  }
}
