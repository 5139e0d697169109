// End-to-end cases under the limits a web server or service manager may set on a CGI (address
// space, file size): whatever the limit, a request ends with its header and either the whole page
// or an empty one, never a signal and never a page cut short.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/end_to_end.h"

namespace {

std::string repeat(const std::string& text, std::size_t times) {
  std::string out;
  out.reserve(text.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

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
      {"one pass over 18 MB",
       {{"quillmere.cfg", ""},
        {"page.html", repeat(text + "<SPECIAL TYPE=DISPLAY NAME=UNDEFINED>", 400000)}},
       repeat(text + "<SPECIAL TYPE=DISPLAY NAME=UNDEFINED>", 400000)},
      // 100,000 insertions become 800,000 in the second pass, which needs the most memory.
      {"three passes growing to 23 MB",
       {{"quillmere.cfg", "G \"" + repeat(display, 8) + ".\"\nW " + value + "\n"},
        {"page.html", repeat("<SPECIAL TYPE=DISPLAY NAME=G>", 100000)}},
       repeat(repeat(value, 8) + ".", 100000)},
      {"small page of three passes and a script",
       {{"quillmere.cfg", "SCRIPT_PERL cat\nG \"" + display + "\"\nW " + value + "\n"},
        {"page.html", "<h1><SPECIAL TYPE=DISPLAY NAME=G></h1><SCRIPT RUNON=SERVER>[s]</SCRIPT>"}},
       "<h1>" + value + "</h1>[s]"},
      // perl in the shell's place, so that no shell reports how it ended.
      {"script that writes 3 MB",
       {{"quillmere.cfg", "SCRIPT_PERL \"exec perl\"\n"},
        {"page.html", "[<SCRIPT RUNON=SERVER>print 'x' x 3000000;</SCRIPT>]"}},
       "[" + std::string(3000000, 'x') + "]"},
      {"script of 2 MB",
       {{"quillmere.cfg", "SCRIPT_PERL perl\n"},
        {"page.html", "[<SCRIPT RUNON=SERVER>" + longScript + "</SCRIPT>]"}},
       "[ran]",
       "ran"},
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
      files.push_back({"quillmere.usr", "home page.html\n"});
      Site site(files);
      CgiRun run;
      run.directory = site.path();
      run.environment = {"REQUEST_METHOD=GET", "QUERY_STRING=home"};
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
  // The large pages need about 80 MB: below that a pass gets no memory, in the first or a later
  // pass, and the page is empty. Scripts have limits of their own, equal to the program's.
  expectLimits({
      {"no limit", 0, 0, false, {kWhole, kWhole, kWhole, kWhole, kWhole}},
      {"40 MB", 40 * kMegabyte, 0, false, {kEmpty, kEmpty, kWhole, kWhole, kWhole}},
      {"60 MB", 60 * kMegabyte, 0, false, {kEither, kEither, kWhole, kWhole, kWhole}},
      {"80 MB", 80 * kMegabyte, 0, false, {kEither, kEither, kWhole, kWhole, kWhole}},
      {"120 MB", 120 * kMegabyte, 0, false, {kEither, kEither, kWhole, kWhole, kWhole}},
      {"1 GB", 1024 * kMegabyte, 0, false, {kWhole, kWhole, kWhole, kWhole, kWhole}},
  });
}

TEST(Limits, FileSize) {
  // Every file the request writes (pass outputs, a script's input, what a script writes) must stay
  // below the limit, or the page is empty and a script whose input did not fit does not run.
  expectLimits({
      {"1000 KiB", 0, 1000 * 1024, false, {kEmpty, kEmpty, kWhole, kEmpty, kEmpty}},
      {"1000 KiB, SIGXFSZ ignored", 0, 1000 * 1024, true, {kEmpty, kEmpty, kWhole, kEmpty, kEmpty}},
      {"8 MiB", 0, 8 * kMegabyte, false, {kEmpty, kEmpty, kWhole, kWhole, kWhole}},
      {"8 MiB, SIGXFSZ ignored", 0, 8 * kMegabyte, true, {kEmpty, kEmpty, kWhole, kWhole, kWhole}},
      {"64 MiB", 0, 64 * kMegabyte, false, {kWhole, kWhole, kWhole, kWhole, kWhole}},
  });
}

TEST(Limits, ScriptsStartWithTheFileSizeSignalAtItsDefault) {
  // The program ignores SIGXFSZ for itself; a script must not inherit that, whatever the server
  // left it as, or it would go on past the file-size limit with its writes failing.
  Site site({{"quillmere.cfg", "SCRIPT_PERL perl\n"},
             {"quillmere.usr", "home page.html\n"},
             {"page.html",
              "<SCRIPT RUNON=SERVER><!--\nopen(my $s, '<', '/proc/self/status') or die;\n"
              "while (<$s>) { print((hex($1) >> 24) & 1 ? 'ignored' : 'default') "
              "if /^SigIgn:\\s*([0-9a-f]+)/ }\n--></SCRIPT>"}});
  for (bool ignored : {false, true}) {
    SCOPED_TRACE(ignored ? "the server ignores SIGXFSZ" : "SIGXFSZ at its default");
    CgiRun run;
    run.directory = site.path();
    run.environment = {"REQUEST_METHOD=GET", "QUERY_STRING=home"};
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
  Site site({{"quillmere.usr", "home page.html\n"}, {"page.html", "page"}});
  CgiRun run;
  run.directory = site.path();
  run.environment = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=" + std::to_string(body.size())};
  run.body = body;
  run.addressSpaceLimit = 40 * kMegabyte;
  const CgiResult result = runCgi(run);
  EXPECT_EQ(result.output, errorResponse("400 Bad Request", "<p>no entry point specified</p>"));
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.errorOutput, "");
}
