// Tests for the pass loop: which pass's output becomes the page, and the empty page when temporary
// files run out, a write fails or a pass outgrows its bound.
#include "driver/main_flow.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "exec/file_stream.h"
#include "store/variable_store.h"
#include "template/processing_pass.h"
#include "tests/support/pass_fixture.h"
#include "tests/support/process_state.h"
#include "tests/support/temp_dir.h"

namespace {

// A file with room for 50,000 bytes that cannot grow, so that the writes beyond fail, as on a full
// disk.
FilePointer fullFile() {
  int descriptor = memfd_create("full", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (descriptor < 0 || ftruncate(descriptor, 50000) != 0 ||
      fcntl(descriptor, F_ADD_SEALS, F_SEAL_GROW) != 0) {
    return nullptr;
  }
  return FilePointer(fdopen(descriptor, "w+b"));
}

// Makes temporary files until `remaining` reaches 0, then fails. The file numbered `fullOne`
// (from 1) is a full one.
int remaining = 0;
int made = 0;
int fullOne = 0;
FilePointer limitedMaker() {
  if (remaining <= 0) return nullptr;
  --remaining;
  if (++made == fullOne) return fullFile();
  return createTemporaryFile();
}

// Runs the pass loop over `document` and yields the page it wrote.
std::string pageFrom(const std::string& document, int temporaryFiles,
                     const RequestObserver* observer = nullptr) {
  remaining = temporaryFiles;
  made = 0;
  PassFixture fixture;
  FilePointer input = fileHolding(document);
  FilePointer page = createTemporaryFile();
  runPassLoop(fixture.context, input.get(), page.get(), limitedMaker, observer);
  return contentOf(page.get());
}

// What an observer of the loop hears, as "1: 33 > 4 changed, ..., Settled after 2".
std::string loopReport(const std::string& document, int temporaryFiles) {
  std::string report;
  RequestObserver observer;
  observer.pass.receiver = &report;
  observer.passEnded = [](void* receiver, const PassEndEvent& event) {
    static const char* const kResults[] = {"unchanged", "changed", "overflowed", "failed"};
    *static_cast<std::string*>(receiver) +=
        std::to_string(event.pass) + ": " + std::to_string(event.inputBytes) + " > " +
        std::to_string(event.outputBytes) + " " + kResults[static_cast<int>(event.result)] + ", ";
  };
  observer.loopEnded = [](void* receiver, PassLoopEnd end, std::int32_t passes) {
    static const char* const kEnds[] = {"Settled", "PassBound",       "Overflowed",
                                        "Failed",  "NoTemporaryFile", "SinglePass"};
    *static_cast<std::string*>(receiver) +=
        std::string(kEnds[static_cast<int>(end)]) + " after " + std::to_string(passes);
  };
  const std::string observed = pageFrom(document, temporaryFiles, &observer);
  EXPECT_EQ(observed, pageFrom(document, temporaryFiles));
  return report;
}

class PassLoop : public ProcessStateTest {};

class ServingRequests : public TempDirTest {};

void markTerm(int) {}

// What serveRequest writes to standard output for a GET with `query`.
std::string servedFor(const std::string& query) {
  setVariable("REQUEST_METHOD", "GET");
  setVariable("QUERY_STRING", query);
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  FilePointer page = createTemporaryFile();
  dup2(fileno(page.get()), STDOUT_FILENO);
  serveRequest();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  return contentOf(page.get());
}

}  // namespace

TEST_F(PassLoop, PageIsTheLastCompletePass) {
  setVariable("OUTER", "<SPECIAL TYPE=DISPLAY NAME=INNER>", VariableOrigin::Site);
  setVariable("INNER", "deep", VariableOrigin::Site);
  const std::string document = "[<SPECIAL TYPE=DISPLAY NAME=OUTER>]";
  struct Case {
    int temporaryFiles;
    const char* page;
  } cases[] = {
      {0, "[<SPECIAL TYPE=DISPLAY NAME=INNER>]"},  // one pass, straight to standard output
      {1, ""},        // the second file fails: no page, rather than the first pass's output
      {2, "[deep]"},  // the second pass's output holds no directive, so it needs no third file
      {3, "[deep]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.temporaryFiles);
    EXPECT_EQ(pageFrom(document, c.temporaryFiles), c.page);
  }
}

TEST_F(PassLoop, EveryByteOfTheLastOutputIsCopied) {
  std::string document("a\0b<x>\0", 7);
  document += std::string(200000, '\0') + "end";
  EXPECT_EQ(pageFrom(document, 5), document);
  EXPECT_EQ(pageFrom("", 5), "");
}

TEST_F(PassLoop, StopsAfterTheLastAllowedPass) {
  // Every pass reports a change: the first inserts STEP, each later one adds an x. The 100th pass's
  // output is the page: 99 x.
  setVariable("COUNT", "<SPECIAL TYPE=DISPLAY NAME=STEP>", VariableOrigin::Site);
  setVariable("STEP", "x<SPECIAL TYPE=DISPLAY NAME=STEP>", VariableOrigin::Site);
  std::string page = pageFrom("<SPECIAL TYPE=DISPLAY NAME=COUNT>", 1000);
  EXPECT_EQ(page, std::string(99, 'x') + "<SPECIAL TYPE=DISPLAY NAME=STEP>");
}

TEST_F(PassLoop, OutgrowingTheBoundLeavesThePageEmpty) {
  // The value doubles the page with every pass, up to the pass that would pass the bound. Long
  // filler between the directives keeps the passes cheap.
  const std::string tag = "<SPECIAL TYPE=DISPLAY NAME=TWICE>";
  const std::string twice = tag + std::string(1 << 16, 'x') + tag;
  setVariable("TWICE", twice, VariableOrigin::Site);
  EXPECT_EQ(pageFrom(tag, 1000), "");
}

TEST_F(PassLoop, AnOutputThatCannotBeWrittenLeavesThePageEmpty) {
  // Whichever pass's output cannot be written, no page is served: neither the part of it that was
  // written nor the whole output of the pass before.
  setVariable("OUTER", "<SPECIAL TYPE=DISPLAY NAME=INNER>", VariableOrigin::Site);
  setVariable("INNER", "deep", VariableOrigin::Site);
  const std::string document =
      "[" + std::string(100000, 'x') + "<SPECIAL TYPE=DISPLAY NAME=OUTER>]";
  EXPECT_EQ(pageFrom(document, 3).size(), document.size() - 33 + 4);
  for (int full = 1; full <= 2; ++full) {
    SCOPED_TRACE(full);
    fullOne = full;
    const std::string page = pageFrom(document, 3);
    fullOne = 0;
    EXPECT_TRUE(page.empty()) << "a page of " << page.size() << " bytes";
  }
}

TEST_F(ServingRequests, OneAfterAnotherInTheProcessAsSetUp) {
  // A process that serves requests one after another sets itself up once and puts the variables
  // and the working directory back between them; each request then reads the configuration file
  // again and answers as if it were the first. The process's own signal settings stay its own.
  writeFile("quillmere.cfg", "SITEVAR \"site\"\n");
  writeFile("quillmere.usr", "show pages/show.html\n");
  writeFile("pages/show.html",
            "[<SPECIAL TYPE=DISPLAY NAME=A>][<SPECIAL TYPE=DISPLAY NAME=SITEVAR>]"
            "<SPECIAL TYPE=ADD NAME=SITEVAR VALUE=changed>");
  struct sigaction mine = {};
  mine.sa_handler = markTerm;
  struct sigaction before;
  sigaction(SIGTERM, &mine, &before);
  const SavedVariables start = saveVariables();
  const std::string site = dir->path;
  for (const char* value : {"1", "2"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(servedFor(std::string("show&A=") + value),
              std::string("content-type: text/html\n\n[") + value + "][site]");
    restoreVariables(start);
    ASSERT_EQ(chdir(site.c_str()), 0);
  }
  struct sigaction after;
  sigaction(SIGTERM, &before, &after);
  EXPECT_EQ(after.sa_handler, &markTerm);
}

TEST_F(PassLoop, ObserverHearsEachPassAndWhyTheLoopEnded) {
  setVariable("OUTER", "<SPECIAL TYPE=DISPLAY NAME=INNER>", VariableOrigin::Site);
  setVariable("INNER", "deep", VariableOrigin::Site);
  setVariable("STEP", "x<SPECIAL TYPE=DISPLAY NAME=STEP>", VariableOrigin::Site);
  setVariable("TWICE",
              "<SPECIAL TYPE=DISPLAY NAME=TWICE>" + std::string(1 << 16, 'x') +
                  "<SPECIAL TYPE=DISPLAY NAME=TWICE>",
              VariableOrigin::Site);
  const std::string outer = "<SPECIAL TYPE=DISPLAY NAME=OUTER>";
  struct Case {
    std::string document;
    int temporaryFiles;
    std::string report;
  } cases[] = {
      {"plain <b>page</b>", 5, "Settled after 0"},
      {"<special type=display name=undefined>", 5, "1: 37 > 37 unchanged, Settled after 1"},
      // The second pass's output holds no directive: no third pass runs.
      {outer, 5, "1: 33 > 33 changed, 2: 33 > 4 changed, Settled after 2"},
      {outer, 1, "1: 33 > 33 changed, NoTemporaryFile after 1"},
      {outer, 0, "1: 33 > 33 changed, SinglePass after 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document + " with " + std::to_string(c.temporaryFiles) + " files");
    EXPECT_EQ(loopReport(c.document, c.temporaryFiles), c.report);
  }
  const std::string bound = loopReport("<SPECIAL TYPE=DISPLAY NAME=STEP>", 1000);
  EXPECT_TRUE(bound.ends_with(", 100: 131 > 132 changed, PassBound after 100")) << bound;
  // The twelfth pass would write more than 256 MiB.
  const std::string grown = loopReport("<SPECIAL TYPE=DISPLAY NAME=TWICE>", 1000);
  EXPECT_TRUE(grown.ends_with(" overflowed, Overflowed after 12"))
      << grown.substr(grown.size() - 80);
  EXPECT_NE(grown.find(", 12: 134219776 > "), std::string::npos);
}
