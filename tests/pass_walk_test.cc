// A pass classifies and carries out each segment as the tokenizer finds it, without a list of the
// document's segments. These tests hold it to the plain algorithm (the whole list made and
// classified, then walked) on many generated documents: the same bytes, the same result, the same
// variables afterwards.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "exec/file_stream.h"
#include "store/variable_store.h"
#include "template/processing_pass.h"
#include "tests/support/pass_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// What one pass over a document came to.
std::string passOutcome(const std::string& document, PassWalk walk) {
  setVariable("A", "<b>a</b>", VariableOrigin::Site);
  setVariable("ADDED", "", VariableOrigin::Site);
  setVariable("OUTSIDE", "<i>&'\"</i>", VariableOrigin::Outside);
  PassFixture fixture("cat");
  FilePointer input = fileHolding(document);
  FilePointer output = createTemporaryFile();
  const PassResult result = processPass(fixture.context, input.get(), output.get(), walk);
  const char* added = getVariable("ADDED");
  return "result " + std::to_string(static_cast<int>(result)) + ", ADDED [" +
         (added != nullptr ? added : "") + "], output [" + contentOf(output.get()) + "]";
}

// Pieces of the generated documents: text, tags, comments and quotes that keep a tag or comment
// open, directives, and every part of a server script region, so that regions open and close (or
// stay open) anywhere, with pieces of text, comments and tags inside them.
const std::vector<std::string>& pieces() {
  static const std::vector<std::string> all = {
      "text ",
      " \n\t",
      "\"",
      "\\",
      std::string("\0", 1),
      "<",
      ">",
      "<b>",
      "<p class=\"a > b\">",
      "<a!>",
      "<!-- a comment -->",
      "<!--",
      "-->",
      "<!- x ->",
      "<special type=display name=A>",
      "<SPECIAL TYPE=DISPLAY NAME=OUTSIDE>",
      "<SPECIAL TYPE=DISPLAY NAME=ADDED>",
      "<SPECIAL TYPE=DISPLAY NAME=UNDEFINED>",
      "<SPECIAL TYPE=ADD NAME=ADDED VALUE=\"<b>added</b>\">",
      "<SPECIAL TYPE=ADD NAME=ADDED>",
      "<SPECIAL TYPE=INCLUDE NAME=part.html>",
      "<SPECIAL TYPE=INCLUDE NAME=region.html>",
      "<SPECIAL TYPE=INCLUDE NAME=missing.html>",
      "<SPECIAL NAME=A>",
      "<SPECIAL TYPE NAME=A>",
      "<SCRIPT RUNON=SERVER>",
      "<script runon=server language=perl>",
      "<SCRIPT RUNON=SERVER LANGUAGE=NONE>",
      "<SCRIPT RUNON=SERVER LANGUAGE>",
      "<SCRIPT RUNON=CLIENT>",
      "<SCRIPT RUNON>",
      "</SCRIPT>",
      "</script>",
      "<!-- print 1; -->",
      "<!---->",
      // Names after whitespace, and names that only end in a word the pass reads.
      "< SPECIAL TYPE=DISPLAY NAME=A>",
      "<\tscript runon=server>",
      "<\n/Script>",
      "<xSPECIAL TYPE=DISPLAY NAME=A>",
      "<td SPECIAL TYPE=DISPLAY NAME=A>",
      "<>",
  };
  return all;
}

std::string generatedDocument(std::mt19937& random, std::size_t most) {
  std::string document;
  const std::size_t count = random() % most;
  for (std::size_t i = 0; i < count; ++i) document += pieces()[random() % pieces().size()];
  return document;
}

class PassWalkTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    writeFile("part.html",
              "<i>part</i><SPECIAL TYPE=DISPLAY NAME=A><SPECIAL TYPE=ADD NAME=ADDED "
              "VALUE=from-part>");
    writeFile("region.html",
              "<SCRIPT RUNON=SERVER><!-- in a part --></SCRIPT><SCRIPT RUNON=SERVER>"
              "left open <SPECIAL TYPE=DISPLAY NAME=A> <!-- x -->");
  }
};

}  // namespace

TEST_F(PassWalkTest, AsFoundWritesWhatTheListWalkWrites) {
  std::mt19937 random(20250117);
  std::vector<std::string> documents = {
      "",
      "plain",
      "<SCRIPT RUNON=SERVER><!-- print 1; --></SCRIPT>",
      "<SCRIPT RUNON=SERVER>open <SPECIAL TYPE=DISPLAY NAME=A> text",
      "<SCRIPT RUNON=SERVER LANGUAGE=NONE>a<SCRIPT RUNON=SERVER LANGUAGE=PERL>b</SCRIPT>c",
      "<SPECIAL TYPE=DISPLAY NAME=ADDED><SPECIAL TYPE=ADD NAME=ADDED VALUE=x>"
      "<SPECIAL TYPE=DISPLAY NAME=ADDED>",
  };
  for (int i = 0; i < 600; ++i) documents.push_back(generatedDocument(random, 30));
  // Long documents, so that the walk's buffers grow and are reused many times over.
  for (int i = 0; i < 3; ++i) documents.push_back(generatedDocument(random, 4000));
  for (const std::string& document : documents) {
    SCOPED_TRACE(document.size() < 2000 ? document : document.substr(0, 2000));
    EXPECT_EQ(passOutcome(document, PassWalk::AsFound),
              passOutcome(document, PassWalk::OverSegmentList));
  }
}

// Documents of several megabytes, whose bytes the walk gives back behind it as it goes: what it
// still reads (the region's LANGUAGE, a long copied stretch, a long segment) comes out whole.
TEST_F(PassWalkTest, LongDocumentsComeOutWhole) {
  const std::string piece = "<p class=a>some text <b>bold</b><!-- c --> \n";
  std::string markup;
  while (markup.size() < (3 << 20)) markup += piece;
  // Pieces that keep a region open without running anything: blank text and blank comments
  // between ordinary tags.
  std::string insideRegion;
  while (insideRegion.size() < (3 << 20)) insideRegion += " <!--  \n --> <b>\t</b>\n";
  std::string spaced;  // insertions 300 KB apart, so that a copied stretch waits across a release
  for (int i = 0; i < 12; ++i) {
    spaced += markup.substr(0, 7000 * piece.size()) + "<SPECIAL TYPE=DISPLAY NAME=A>";
  }
  const std::string before = markup.substr(0, 250 * piece.size());  // beyond the first page
  const std::string documents[] = {
      spaced,
      markup + "<SPECIAL TYPE=DISPLAY NAME=A>" + markup,
      std::string(5 << 20, 'x') + "<SPECIAL TYPE=DISPLAY NAME=A>",
      before + "<SCRIPT RUNON=SERVER LANGUAGE=PERL>" + insideRegion + "<!-- last -->tail</SCRIPT>",
      "<SCRIPT RUNON=SERVER LANGUAGE=NONE>" + insideRegion + "<!-- last --></SCRIPT>" + markup,
      before + "<SCRIPT RUNON=SERVER>" + insideRegion + "<SCRIPT RUNON=SERVER LANGUAGE=perl>" +
          insideRegion + "<!-- last -->",
      markup + "<!-- a comment that runs on " + markup + " -->" + markup,
  };
  for (const std::string& document : documents) {
    SCOPED_TRACE(document.substr(0, 80));
    EXPECT_EQ(passOutcome(document, PassWalk::AsFound),
              passOutcome(document, PassWalk::OverSegmentList));
  }
}
