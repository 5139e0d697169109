// End-to-end cases under the limits a web server or service manager may set on a CGI (address
// space, file size): whatever the limit, a request ends with its header and either the whole page
// or an empty one, never a signal and never a page cut short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/end_to_end.h"
#include "tests/support/requests.h"

namespace {

struct LimitPage {
  std::string name;
  std::vector<SiteFile> files;  // besides the alias file
  std::string page;             // the whole page
  std::string ranFile;          // a file the page's script makes when it runs; empty for none
};

std::vector<LimitPage> limitPages() {
  const std::string text = "<p>text xxxxx</p>";
  const std::string value = "0123456789abc";
  const std::string display = "<SPECIAL TYPE=DISPLAY NAME=W>";
  // The script region is a short script and 2 MB of comment lines after it.
  const std::string longScript = "open(my $f, '>', 'ran'); close $f; print 'ran';\n" +
                                 repeat("# a comment line of the script's own text\n", 50000);
  return {
      {.name = "one pass over 18 MB",
       .files = {{"quillmere.cfg", ""},
                 {"page.html", repeat(text + "<SPECIAL TYPE=DISPLAY NAME=UNDEFINED>", 400000)}},
       .page = repeat(text + "<SPECIAL TYPE=DISPLAY NAME=UNDEFINED>", 400000)},
      // 100,000 insertions become 800,000 in the second pass, which needs the most memory.
      {.name = "three passes growing to 23 MB",
       .files = {{"quillmere.cfg", "G \"" + repeat(display, 8) + ".\"\nW " + value + "\n"},
                 {"page.html", repeat("<SPECIAL TYPE=DISPLAY NAME=G>", 100000)}},
       .page = repeat(repeat(value, 8) + ".", 100000)},
      {.name = "small page of three passes and a script",
       .files = {{"quillmere.cfg", "SCRIPT_PERL cat\nG \"" + display + "\"\nW " + value + "\n"},
                 {"page.html",
                  "<h1><SPECIAL TYPE=DISPLAY NAME=G></h1><SCRIPT RUNON=SERVER>[s]</SCRIPT>"}},
       .page = "<h1>" + value + "</h1>[s]"},
      // perl in the shell's place, so that no shell reports how it ended.
      {.name = "script that writes 3 MB",
       .files = {{"quillmere.cfg", "SCRIPT_PERL \"exec perl\"\n"},
                 {"page.html", "[<SCRIPT RUNON=SERVER>print 'x' x 3000000;</SCRIPT>]"}},
       .page = "[" + std::string(3000000, 'x') + "]"},
      {.name = "script of 2 MB",
       .files = {{"quillmere.cfg", "SCRIPT_PERL perl\n"},
                 {"page.html", "[<SCRIPT RUNON=SERVER>" + longScript + "</SCRIPT>]"}},
       .page = "[ran]",
       .ranFile = "ran"},
  };
}

enum class Outcome { Whole, Empty, WholeOrEmpty };

struct LimitCase {
  std::string name;
  long addressSpace = 0;  // bytes, 0 for no limit
  long fileSize = 0;      // bytes, 0 for no limit
  bool fileSizeSignalIgnored = false;
  std::vector<Outcome> outcomes;  // one for each of limitPages(), in order
};

// Runs every page under every limit. Each run must exit 0 with the header and then the whole page
// or nothing at all, as the case expects; a script whose run would have cut its input short must
// not have run.
void expectLimits(const std::vector<LimitCase>& cases) {
  if (!testWrapper().empty()) GTEST_SKIP() << "limits apply to the wrapper, not the program";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#endif
  const std::vector<LimitPage> pages = limitPages();
  const std::string header = pageResponse("");
  for (const LimitCase& c : cases) {
    ASSERT_EQ(c.outcomes.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
      const LimitPage& page = pages[i];
      SCOPED_TRACE(c.name + ", " + page.name);
      std::vector<SiteFile> files = page.files;
      files.push_back(kAliases);
      Site site(files);
      CgiRun run;
      run.directory = site.path();
      run.environment = kGet;
      run.addressSpaceLimit = c.addressSpace;
      run.fileSizeLimit = c.fileSize;
      run.fileSizeSignalIgnored = c.fileSizeSignalIgnored;
      const CgiResult result = runCgi(run);
      EXPECT_FALSE(result.timedOut);
      EXPECT_EQ(result.exitStatus, 0) << "ended by a signal or failed";
      EXPECT_EQ(result.errorOutput, "");
      ASSERT_EQ(result.output.substr(0, header.size()), header);
      const std::string body = result.output.substr(header.size());
      const bool whole = body == page.page;
      const bool empty = body.empty();
      EXPECT_TRUE(whole || empty) << "a page of " << body.size() << " bytes, neither the whole "
                                  << page.page.size() << " nor empty";
      if (c.outcomes[i] == Outcome::Whole) {
        EXPECT_TRUE(whole) << "not the whole page";
      } else if (c.outcomes[i] == Outcome::Empty) {
        EXPECT_TRUE(empty) << "not an empty page";
      }
      if (!page.ranFile.empty() && !whole) {
        EXPECT_EQ(readFile(site.path() + "/" + page.ranFile), "") << "the script ran";
      }
      const char* outcome = empty ? "empty page" : "cut page";
      std::printf("[ limits   ] %s, %s: %s\n", c.name.c_str(), page.name.c_str(),
                  whole ? "whole page" : outcome);
    }
  }
}

constexpr long kMegabyte = 1 << 20;
constexpr Outcome kWhole = Outcome::Whole;
constexpr Outcome kEmpty = Outcome::Empty;
constexpr Outcome kEither = Outcome::WholeOrEmpty;

}  // namespace

TEST(Limits, AddressSpace) {
  // The large pages need about 30 MB: below that a pass gets no memory, in the first or a later
  // pass, and the page is empty. Scripts have limits of their own, equal to the program's.
  expectLimits({
      {.name = "no limit", .outcomes = {kWhole, kWhole, kWhole, kWhole, kWhole}},
      {.name = "20 MB",
       .addressSpace = 20 * kMegabyte,
       .outcomes = {kEmpty, kEmpty, kWhole, kWhole, kWhole}},
      {.name = "40 MB",
       .addressSpace = 40 * kMegabyte,
       .outcomes = {kEither, kEither, kWhole, kWhole, kWhole}},
      {.name = "60 MB",
       .addressSpace = 60 * kMegabyte,
       .outcomes = {kEither, kEither, kWhole, kWhole, kWhole}},
      {.name = "80 MB",
       .addressSpace = 80 * kMegabyte,
       .outcomes = {kEither, kEither, kWhole, kWhole, kWhole}},
      {.name = "120 MB",
       .addressSpace = 120 * kMegabyte,
       .outcomes = {kEither, kEither, kWhole, kWhole, kWhole}},
      {.name = "1 GB",
       .addressSpace = 1024 * kMegabyte,
       .outcomes = {kWhole, kWhole, kWhole, kWhole, kWhole}},
  });
}

TEST(Limits, FileSize) {
  // Every file the request writes (pass outputs, a script's input, what a script writes) must stay
  // below the limit, or the page is empty and a script whose input did not fit does not run.
  expectLimits({
      {.name = "1000 KiB",
       .fileSize = 1000 * 1024,
       .outcomes = {kEmpty, kEmpty, kWhole, kEmpty, kEmpty}},
      {.name = "1000 KiB, SIGXFSZ ignored",
       .fileSize = 1000 * 1024,
       .fileSizeSignalIgnored = true,
       .outcomes = {kEmpty, kEmpty, kWhole, kEmpty, kEmpty}},
      {.name = "8 MiB",
       .fileSize = 8 * kMegabyte,
       .outcomes = {kEmpty, kEmpty, kWhole, kWhole, kWhole}},
      {.name = "8 MiB, SIGXFSZ ignored",
       .fileSize = 8 * kMegabyte,
       .fileSizeSignalIgnored = true,
       .outcomes = {kEmpty, kEmpty, kWhole, kWhole, kWhole}},
      {.name = "64 MiB",
       .fileSize = 64 * kMegabyte,
       .outcomes = {kWhole, kWhole, kWhole, kWhole, kWhole}},
  });
}

TEST(Limits, ScriptsStartWithTheFileSizeSignalAtItsDefault) {
  // The program ignores SIGXFSZ for itself; a script must not inherit that, whatever the server
  // left it as, or it would go on past the file-size limit with its writes failing.
  Site layout(site("SCRIPT_PERL perl\n",
                   "<SCRIPT RUNON=SERVER><!--\nopen(my $s, '<', '/proc/self/status') or die;\n"
                   "while (<$s>) { print((hex($1) >> 24) & 1 ? 'ignored' : 'default') "
                   "if /^SigIgn:\\s*([0-9a-f]+)/ }\n--></SCRIPT>"));
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "the server ignores SIGXFSZ" : "SIGXFSZ at its default");
    CgiRun run;
    run.directory = layout.path();
    run.environment = kGet;
    run.fileSizeSignalIgnored = ignored;
    const CgiResult result = runCgi(run);
    EXPECT_EQ(result.output, pageResponse("default"));
    EXPECT_EQ(result.exitStatus, 0);
  }
}

TEST(Limits, RequestTooLargeForTheMemory) {
  if (!testWrapper().empty()) GTEST_SKIP() << "limits apply to the wrapper, not the program";
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers reserve more address space than any limit leaves";
#endif
  // 30 MB of parameters in 40 MB of address space: answered as a body that cannot be read.
  std::string body = "home";
  while (body.size() < 30000000) body += "&v" + std::to_string(body.size()) + "=x";
  Site site({kAliases, {"page.html", "page"}});
  CgiRun run;
  run.directory = site.path();
  run.environment = post(body);
  run.body = body;
  run.addressSpaceLimit = 40 * kMegabyte;
  const CgiResult result = runCgi(run);
  EXPECT_EQ(result.output, noEntryPointResponse());
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.errorOutput, "");
}
