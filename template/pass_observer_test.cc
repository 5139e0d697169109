// Tests for what an observed pass reports: each report's place, what it says, and that the copied
// stretches and the reports' output ranges tile the output exactly, so that a tracer can tell where
// every byte of a pass's output came from. The pass writes the same output with an observer as
// without one.
#include "template/pass_observer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "store/variable_store.h"
#include "template/processing_pass.h"
#include "tests/support/pass_fixture.h"
#include "tests/support/temp_dir.h"

namespace {

// Keeps every report as a line, and the output ranges the reports account for.
struct Recorder {
  // Set by runBoth before any report arrives, since onInclude cuts it off the front of the
  // directories it is told of.
  std::string directory;  // the test's directory, left out of the directories reported
  // One line for each directive, include step, copied tag and script region, at every depth, in
  // the order reported. Copied stretches are kept apart in `copies`.
  std::vector<std::string> lines;
  // Nested reports stay out because the Ended report of the include around them already covers
  // their bytes; counting both would make ranges overlap.
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // output offset, length, at depth 0
  // Kept at every depth, as offsets count from the start of the whole pass's output, even inside
  // an included file.
  std::vector<std::pair<std::int64_t, std::string>> copies;   // output offset, bytes
};

// Gives "depth line:column", so a tag at byte 5 of the first line of the top-level document reads
// "0 1:5".
std::string placeText(const SourcePlace& place) {
  return std::to_string(place.depth) + " " + std::to_string(place.line) + ":" +
         std::to_string(place.column);
}

// A DISPLAY line ends in origin, byte count and output offset: "site 6@4" is six bytes of site
// markup written after the first four. An ADD writes nothing, so its line stops at the value and
// its range has length 0.
void onDirective(void* receiver, const DirectiveEvent& event) {
  Recorder& recorder = *static_cast<Recorder*>(receiver);
  const bool display = event.type == DirectiveType::Display;
  recorder.lines.push_back(placeText(event.place) + (display ? " DISPLAY " : " ADD ") +
                           std::string(event.name) + "=" + std::string(event.value) +
                           (display ? " " + std::string(variableOriginName(event.origin)) + " " +
                                          std::to_string(event.bytes) + "@" +
                                          std::to_string(event.outputOffset)
                                    : ""));
  if (event.place.depth == 0) recorder.ranges.emplace_back(event.outputOffset, event.bytes);
}

void onInclude(void* receiver, const IncludeEvent& event) {
  Recorder& recorder = *static_cast<Recorder*>(receiver);
  // Both tables are indexed by the enums' numeric values and must keep their order. Each refusal
  // carries its own leading blank, so None adds nothing to the line.
  static const char* const kSteps[] = {"opened", "ended", "refused"};
  static const char* const kRefusals[] = {
      "", " missing", " not-regular", " unreadable", " depth-bound", " count-bound"};
  std::string directory(event.directory);
  // The search from position 0 matches only a prefix. The test's own directory becomes "." and its
  // subdirectory sub becomes "./sub", which keeps the expected lines free of the temporary path.
  if (directory.rfind(recorder.directory, 0) == 0) {
    directory = "." + directory.substr(recorder.directory.size());
  }
  std::string line = placeText(event.place) + " INCLUDE " + std::string(event.name) + " " +
                     kSteps[static_cast<int>(event.step)] +
                     kRefusals[static_cast<int>(event.refusal)];
  // Only an Ended step has bytes to account for. A refused include adds no range here, because its
  // tag is copied and comes back through onCopy.
  if (event.step == IncludeStep::Ended) {
    line += " " + std::to_string(event.bytes) + "@" + std::to_string(event.outputOffset);
    if (event.place.depth == 0) recorder.ranges.emplace_back(event.outputOffset, event.bytes);
  } else {
    line += " " + std::string(event.opened) + " in " + directory;
  }
  recorder.lines.push_back(line);
}

// Adds no range: the tag's bytes are reported again as part of a copied stretch, and would
// otherwise be counted twice.
void onCopiedTag(void* receiver, const CopiedTagEvent& event) {
  static const char* const kReasons[] = {"no-type", "unknown-type", "no-name", "undefined"};
  static_cast<Recorder*>(receiver)->lines.push_back(
      placeText(event.place) + " copied " + kReasons[static_cast<int>(event.reason)] + " type=" +
      std::string(event.type) + " name=" + std::string(event.name) + " " + std::string(event.tag));
}

void onScript(void* receiver, const ScriptEvent& event) {
  Recorder& recorder = *static_cast<Recorder*>(receiver);
  std::string line = placeText(event.place) + " script " + std::string(event.language);
  if (event.run) {
    // The wait status holds an exit code only if the command started and exited by itself;
    // anything else shows as -1.
    const int status = event.output.started && WIFEXITED(event.output.waitStatus)
                           ? WEXITSTATUS(event.output.waitStatus)
                           : -1;
    // The time differs from run to run, so the line says only that some was measured.
    line += " ran \"" + std::string(event.command) + "\" exit " + std::to_string(status) + " " +
            std::to_string(event.output.appended) + "@" + std::to_string(event.outputOffset) +
            " errors \"" + std::string(event.errors) + "\"" + (event.seconds > 0 ? " timed" : "");
    if (event.place.depth == 0) {
      recorder.ranges.emplace_back(event.outputOffset, event.output.appended);
    }
  } else {
    line += " not run";
  }
  recorder.lines.push_back(line);
}

void onCopy(void* receiver, const CopyEvent& event) {
  Recorder& recorder = *static_cast<Recorder*>(receiver);
  // The event's views end with the call, so the bytes are copied into a string.
  recorder.copies.emplace_back(event.outputOffset, std::string(event.bytes));
  if (event.place.depth == 0) {
    recorder.ranges.emplace_back(event.outputOffset, static_cast<std::int64_t>(event.bytes.size()));
  }
}

// The observer keeps a pointer to `recorder`, which must outlive each pass that reports to it.
PassObserver observerFor(Recorder& recorder) {
  return PassObserver{.receiver = &recorder,
                      .directive = onDirective,
                      .include = onInclude,
                      .copiedTag = onCopiedTag,
                      .script = onScript,
                      .copy = onCopy};
}

class ObservedPass : public TempDirTest {
 protected:
  void write(const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // pass opens it. Binary mode keeps the bytes, and so the offsets, as given.
    std::ofstream(name, std::ios::binary) << bytes;
  }

  // Runs one pass over `file`, without an observer and then with one, and yields the output;
  // both runs must write the same bytes and report the same result.
  std::string runBoth(const std::string& file, Recorder& recorder,
                      const std::string& scriptCommand = "cat") {
    recorder.directory = dir->path;
    std::string outputs[2];
    PassResult results[2];
    const PassObserver observer = observerFor(recorder);
    // Each round has its own fixture, input and output. Only the second fills the recorder, so
    // every report appears once.
    for (int observed = 0; observed <= 1; ++observed) {
      PassFixture fixture(scriptCommand);
      if (observed == 1) fixture.context.observer = &observer;
      FilePointer input(std::fopen(file.c_str(), "rb"));
      FilePointer output = createTemporaryFile();
      results[observed] = processPass(fixture.context, input.get(), output.get());
      outputs[observed] = contentOf(output.get());
    }
    EXPECT_EQ(outputs[1], outputs[0]);
    EXPECT_EQ(results[1], results[0]);
    return outputs[1];
  }
};

TEST_F(ObservedPass, ReportsEveryDirectiveIncludeScriptAndCopiedTagWhereItStood) {
  // TITLE and who both hold markup but differ in origin: the site's goes out unchanged, while the
  // request's three bytes become the nine of "&lt;b&gt;".
  setVariable("TITLE", "Hi <b>", VariableOrigin::Site);
  setVariable("who", "<b>", VariableOrigin::Request);
  setVariable("GONE", "x", VariableOrigin::Site);
  setVariable("nobody", "");
  // Serves twice: it holds part.html, and as a directory named by an INCLUDE it gives the
  // not-regular refusal.
  ASSERT_EQ(mkdir("sub", 0755), 0);
  write("sub/part.html", "<i><SPECIAL TYPE=DISPLAY NAME=COLOR></i>");
  write("page.html",
        "<h1><SPECIAL TYPE=DISPLAY NAME=TITLE></h1>\n"
        "<p><SPECIAL type=display name=who></p>\n"
        "<SPECIAL TYPE=ADD NAME=COLOR VALUE=teal><SPECIAL TYPE=ADD NAME=GONE>\n"
        "<SPECIAL TYPE=INCLUDE NAME=sub/part.html>\n"
        "<SPECIAL TYPE=INCLUDE NAME=missing.html> <SPECIAL TYPE=INCLUDE NAME=sub>\n"
        "<SPECIAL><SPECIAL TYPE=SHOW NAME=x><SPECIAL TYPE=DISPLAY><SPECIAL TYPE=DISPLAY "
        "NAME=nobody><SPECIAL TYPE>\n"
        "<SCRIPT RUNON=SERVER LANGUAGE=PERL>print 1;</SCRIPT>"
        "<SCRIPT RUNON=SERVER LANGUAGE=VBSCRIPT>x</SCRIPT>\n");
  Recorder recorder;
  // The command echoes the script, writes to standard error and exits with 3, so output, errors
  // and status can be told apart in the report.
  const std::string output = runBoth("page.html", recorder, "cat; echo oops >&2; exit 3");
  EXPECT_EQ(output,
            "<h1>Hi <b></h1>\n<p>&lt;b&gt;</p>\n\n<i>teal</i>\n"
            "<SPECIAL TYPE=INCLUDE NAME=missing.html> <SPECIAL TYPE=INCLUDE NAME=sub>\n"
            "<SPECIAL><SPECIAL TYPE=SHOW NAME=x><SPECIAL TYPE=DISPLAY><SPECIAL TYPE=DISPLAY "
            "NAME=nobody><SPECIAL TYPE>\n"
            "print 1;\n");
  // The included part begins at output byte 34: "<i>" takes three, so COLOR is 4@37, and with
  // "</i>" the include ends as 11@34. The bare TYPE is reported as a single blank, hence the two
  // blanks after its "type=".
  const std::vector<std::string> expected = {
      "0 1:5 DISPLAY TITLE=Hi <b> site 6@4",
      "0 2:4 DISPLAY who=<b> request 9@19",
      "0 3:1 ADD COLOR=teal",
      "0 3:41 ADD GONE=",
      "0 4:1 INCLUDE sub/part.html opened part.html in ./sub",
      "1 1:4 DISPLAY COLOR=teal site 4@37",
      "0 4:1 INCLUDE sub/part.html ended 11@34",
      "0 5:1 INCLUDE missing.html refused missing missing.html in .",
      "0 5:42 INCLUDE sub refused not-regular sub in .",
      "0 6:1 copied no-type type= name= <SPECIAL>",
      "0 6:10 copied unknown-type type=SHOW name=x <SPECIAL TYPE=SHOW NAME=x>",
      "0 6:36 copied no-name type=DISPLAY name= <SPECIAL TYPE=DISPLAY>",
      "0 6:58 copied undefined type=DISPLAY name=nobody <SPECIAL TYPE=DISPLAY NAME=nobody>",
      "0 6:92 copied no-type type=  name= <SPECIAL TYPE>",
      "0 7:36 script PERL ran \"cat; echo oops >&2; exit 3\" exit 3 8@225 errors \"oops\n\" timed",
      "0 7:92 script VBSCRIPT not run",
  };
  EXPECT_EQ(recorder.lines, expected);

  // Every copied stretch is where the report says in the output, and the top-level document's
  // reports and copies cover the output once each, in order.
  for (const auto& [offset, bytes] : recorder.copies) {
    EXPECT_EQ(output.substr(static_cast<std::size_t>(offset), bytes.size()), bytes);
  }
  // Pairs sort by offset, then length, so the empty ranges of the two ADDs at byte 33 come before
  // the line feed copied there. The other way round, the check below would find them behind
  // `covered`.
  std::sort(recorder.ranges.begin(), recorder.ranges.end());
  std::int64_t covered = 0;
  for (const auto& [offset, length] : recorder.ranges) {
    EXPECT_EQ(offset, covered);
    covered = offset + length;
  }
  // Catches bytes at the end of the output that no report claims.
  EXPECT_EQ(covered, static_cast<std::int64_t>(output.size()));
}

TEST_F(ObservedPass, IncludesRefusedAtTheDepthBoundAndTheCountBound) {
  // A file that includes itself opens once at each depth from 0 to kMaxIncludeDepth - 1, is
  // refused once at the bound, then ends as many times as it opened: 2 * kMaxIncludeDepth + 1
  // lines, with the refusal in the middle.
  write("loop.html", "<SPECIAL TYPE=INCLUDE NAME=loop.html>");
  Recorder recorder;
  runBoth("loop.html", recorder);
  ASSERT_EQ(recorder.lines.size(), static_cast<std::size_t>(2 * kMaxIncludeDepth + 1));
  EXPECT_EQ(recorder.lines[kMaxIncludeDepth - 1],
            std::to_string(kMaxIncludeDepth - 1) + " 1:1 INCLUDE loop.html opened loop.html in .");
  EXPECT_EQ(recorder.lines[kMaxIncludeDepth],
            std::to_string(kMaxIncludeDepth) +
                " 1:1 INCLUDE loop.html refused depth-bound loop.html in .");

  std::string many;
  // One include more than the bound, each on its own line, so the refused one stands on line
  // kMaxIncludesPerPass + 1. Depth falls back after each file but the count does not, so includes
  // side by side reach this bound alone.
  for (std::int32_t i = 0; i <= kMaxIncludesPerPass; ++i) {
    many += "<SPECIAL TYPE=INCLUDE NAME=empty.html>\n";
  }
  write("empty.html", "");
  write("many.html", many);
  Recorder counted;
  runBoth("many.html", counted);
  ASSERT_EQ(counted.lines.size(), static_cast<std::size_t>(2 * kMaxIncludesPerPass + 1));
  EXPECT_EQ(counted.lines.back(), "0 " + std::to_string(kMaxIncludesPerPass + 1) +
                                      ":1 INCLUDE empty.html refused count-bound empty.html in .");
}

}  // namespace
