// The pass loop serves a document that holds no SPECIAL and no SCRIPT word without running the pass
// that would only copy it. These tests hold the loop to the plain algorithm (run passes until one
// reports no change, serve the last output) on many generated pages.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "driver/main_flow.h"
#include "exec/file_stream.h"
#include "store/variable_store.h"
#include "template/processing_pass.h"
#include "template/vocabulary.h"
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

namespace {

// What one pass over `document` tells of the active words in its output, and what reading that
// output, as the loop did before the pass told it, finds there.
struct WordsFound {
  OutputWords told = OutputWords::Unknown;
  std::optional<bool> read;
};

WordsFound wordsOfPass(const std::string& document, const std::string& scriptCommand = "cat") {
  resetVariables();
  PassFixture fixture(scriptCommand);
  FilePointer input = fileHolding(document);
  FilePointer output = createTemporaryFile();
  WordsFound found;
  processPass(fixture.context, input.get(), output.get(), PassWalk::AsFound, &found.told);
  found.read = fileHoldsUpcasedWord(output.get(), kActiveWords);
  return found;
}

// The pass's answer where it has one is what reading its output finds.
void expectToldAsRead(const std::string& document) {
  const WordsFound found = wordsOfPass(document);
  ASSERT_TRUE(found.read.has_value());
  if (found.told == OutputWords::Unknown) return;
  EXPECT_EQ(found.told == OutputWords::Some, *found.read);
}

}  // namespace

TEST_F(FastPath, PassTellsTheWordsItWroteAsReadingTheOutputFinds) {
  const std::string big(std::size_t{70000}, 'x');
  struct Case {
    std::string document;
    OutputWords told;
  };
  const Case cases[] = {
      {"", OutputWords::None},
      {"plain <b>text</b> with spe and cial apart", OutputWords::None},
      {"copied Script text", OutputWords::Some},
      {"<!-- a special comment -->", OutputWords::Some},
      {"<SPECIAL TYPE=DISPLAY NAME=A>", OutputWords::None},
      // A value that is itself a directive, as markup and escaped as text.
      {"<SPECIAL TYPE=DISPLAY NAME=B>", OutputWords::Some},
      {"<SPECIAL TYPE=DISPLAY NAME=OUTSIDE>", OutputWords::Some},
      // A word made of two values, and of a value and copied text, and one cut by markup.
      {"<SPECIAL TYPE=DISPLAY NAME=C><SPECIAL TYPE=DISPLAY NAME=D>", OutputWords::Some},
      {"<SPECIAL TYPE=DISPLAY NAME=C>cial", OutputWords::Some},
      {"<SPECIAL TYPE=DISPLAY NAME=H>", OutputWords::None},
      // A short value written before a copied stretch long enough to go out by itself.
      {"<SPECIAL TYPE=DISPLAY NAME=C>cial" + big, OutputWords::Some},
      {big + "<SPECIAL TYPE=DISPLAY NAME=C>cial", OutputWords::Some},
      {"<SPECIAL TYPE=DISPLAY NAME=C>" + big + "cial", OutputWords::None},
      // What an include writes, and the tag of one that cannot be opened.
      {"<SPECIAL TYPE=INCLUDE NAME=plain.html>", OutputWords::None},
      {"<SPECIAL TYPE=INCLUDE NAME=active.html>", OutputWords::Some},
      {"<SPECIAL TYPE=INCLUDE NAME=missing.html>", OutputWords::Some},
      {"spe<SPECIAL TYPE=INCLUDE NAME=plain.html>cial", OutputWords::None},
      // A script writes past the pass: only reading tells, whatever it wrote.
      {"<SCRIPT RUNON=SERVER LANGUAGE=PERL>special</SCRIPT>", OutputWords::Unknown},
      {"<SCRIPT RUNON=SERVER LANGUAGE=PERL>plain</SCRIPT>", OutputWords::Unknown},
      {"<SCRIPT RUNON=SERVER LANGUAGE=NONE>not run</SCRIPT>", OutputWords::None},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.document.substr(0, 80));
    const WordsFound found = wordsOfPass(test.document);
    EXPECT_EQ(found.told, test.told);
    expectToldAsRead(test.document);
  }
  // A pass that cannot finish tells nothing.
  EXPECT_EQ(wordsOfPass("<SCRIPT RUNON=SERVER LANGUAGE=PERL>x</SCRIPT>", "false").told,
            OutputWords::Unknown);
}

TEST_F(FastPath, PassTellsWordsAcrossItsWrites) {
  // The pass hands its output on 64 KiB at a time: a word split by the end of one write still
  // counts, whether copied, inserted, or both.
  constexpr std::size_t kWrite = std::size_t{1} << 16;
  for (std::size_t filler = kWrite - 12; filler <= kWrite + 4; ++filler) {
    SCOPED_TRACE(filler);
    const std::string lead(filler, 'x');
    for (const std::string& tail :
         {std::string("special"), std::string("<SPECIAL TYPE=DISPLAY NAME=C>cial"),
          std::string("<SPECIAL TYPE=DISPLAY NAME=E><SPECIAL TYPE=DISPLAY NAME=F>"),
          std::string("<SPECIAL TYPE=DISPLAY NAME=C>") + std::string(kWrite, 'c')}) {
      expectToldAsRead(lead + tail);
      expectToldAsRead(lead + "<SPECIAL TYPE=DISPLAY NAME=A>" + tail);
    }
  }
  std::mt19937 random(20261225);
  for (int i = 0; i < 300; ++i) {
    const std::string page = generatedPage(random);
    SCOPED_TRACE(page);
    expectToldAsRead(page);
    expectToldAsRead(std::string(kWrite - random() % 16, 'x') + page);
  }
}
