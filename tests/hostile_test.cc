// End-to-end cases for hostile inputs: huge and malformed templates, growth without bound, scripts
// that misbehave, oversized or odd requests and files of random bytes. Each case states the time
// it must end within and the peak memory the program may reach, and gets the page the program
// defines for it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tests/support/end_to_end.h"
#include "tests/support/requests.h"

namespace {

const std::string kLoop = "<SPECIAL TYPE=DISPLAY NAME=LOOP>";

// The sanitizer build runs the program several times slower and with more memory; under a test
// wrapper such as valgrind the large inputs are made smaller and memory is the wrapper's business.
#if defined(__SANITIZE_ADDRESS__)
constexpr double kSlowdown = 8;
constexpr long kMemoryFactor = 3;
#else
constexpr double kSlowdown = 1;
constexpr long kMemoryFactor = 1;
#endif

bool wrapped() { return !testWrapper().empty(); }

// Sizes of the large inputs: full size, or a twentieth under a wrapper.
std::size_t sized(std::size_t bytes) { return wrapped() ? bytes / 20 : bytes; }

struct Bounds {
  double seconds;  // the case ends within this, in the plain build
  long megabytes;  // the program's peak resident memory stays within this
};

// As many whole copies of `text` as fit in `bytes`.
std::string copies(const std::string& text, std::size_t bytes) {
  return repeat(text, bytes / text.size());
}

// `text` repeated until it fills `bytes` (the last copy cut short).
std::string filled(const std::string& text, std::size_t bytes) {
  std::string out = repeat(text, bytes / text.size() + 1);
  out.resize(bytes);
  return out;
}

std::string randomBytes(std::size_t count, unsigned seed, bool withCtrlZ) {
  std::mt19937 generator(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) {
    do {
      byte = static_cast<char>(generator() & 0xff);
    } while (!withCtrlZ && byte == '\x1a');
  }
  return bytes;
}

bool containsWord(const std::string& bytes, const std::string& upperWord) {
  for (std::size_t i = 0; i + upperWord.size() <= bytes.size(); ++i) {
    bool same = true;
    for (std::size_t j = 0; same && j < upperWord.size(); ++j) {
      char c = bytes[i + j];
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      same = c == upperWord[j];
    }
    if (same) return true;
  }
  return false;
}

// Runs one request and checks what every hostile case must show: it ended in time, within its
// memory, and left no file behind. The output is checked by the caller.
CgiResult runBounded(const std::string& name, const std::vector<SiteFile>& files,
                     const std::vector<std::string>& environment, const std::string& body,
                     Bounds bounds) {
  double seconds = bounds.seconds * kSlowdown * (wrapped() ? 10 : 1);
  CgiRun run;
  run.environment = environment;
  run.body = body;
  run.timeoutSeconds = static_cast<int>(seconds) + 30;
  CgiResult result = runInSite(files, run);
  EXPECT_FALSE(result.timedOut);
  EXPECT_LE(result.elapsedSeconds, seconds) << "took too long";
  long megabytes = bounds.megabytes * kMemoryFactor;
  if (!wrapped()) {
    EXPECT_LE(result.peakKilobytes, megabytes * 1024) << "used too much memory";
  }
  std::printf("[ bounds   ] %s: %.2f s of %.0f s, %ld MB of %ld MB\n", name.c_str(),
              result.elapsedSeconds, seconds, result.peakKilobytes / 1024,
              wrapped() ? 0L : megabytes);
  return result;
}

// Compares a large output without printing it whole: sizes, then the first difference.
void expectOutput(const CgiResult& result, const std::string& expected) {
  if (result.output == expected) return;
  std::size_t at = 0;
  while (at < result.output.size() && at < expected.size() && result.output[at] == expected[at]) {
    ++at;
  }
  std::size_t from = at < 40 ? 0 : at - 40;
  ADD_FAILURE() << "output of " << result.output.size() << " bytes, expected " << expected.size()
                << "; first difference at byte " << at << ":\n  got      "
                << printable(result.output.substr(from, 80)) << "\n  expected "
                << printable(expected.substr(from, 80));
}

struct HostileCase {
  std::string name;
  std::vector<SiteFile> files;
  std::vector<std::string> environment;
  std::string body;
  std::string expected;  // every byte of standard output
  Bounds bounds;
  int exitStatus = 0;
  std::string expectedErrors;
};

void expectHostile(const std::vector<HostileCase>& cases) {
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    CgiResult result = runBounded(c.name, c.files, c.environment, c.body, c.bounds);
    expectOutput(result, c.expected);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_EQ(printable(result.errorOutput), printable(c.expectedErrors));
  }
}

}  // namespace

TEST(Hostile, LargeTemplates) {
  // Paragraphs with a directive at each end, so that both passes read the whole page.
  std::string middle = copies("<p>A paragraph of <b>text</b>.</p>\n", sized(100 << 20));
  std::string page =
      "<SPECIAL TYPE=DISPLAY NAME=TITLE>" + middle + "<SPECIAL TYPE=DISPLAY NAME=END>";
  std::string plainTags = repeat("<b>x</b>", 500000);
  std::string directives = repeat("<SPECIAL TYPE=DISPLAY NAME=V>", 1000000);
  std::string cfg = "TITLE <h1>T</h1>\nEND </html>\nV v\n";
  expectHostile({
      {.name = "100 MB template",
       .files = site(cfg, page),
       .environment = kGet,
       .expected = pageResponse("<h1>T</h1>" + middle + "</html>"),
       .bounds = {40, 2600}},
      {.name = "one million plain tags",
       .files = site(cfg, plainTags),
       .environment = kGet,
       .expected = pageResponse(plainTags),
       .bounds = {10, 200}},
      {.name = "one million directives",
       .files = site(cfg, directives),
       .environment = kGet,
       .expected = pageResponse(repeat("v", 1000000)),
       .bounds = {15, 300}},
  });
}

TEST(Hostile, NeverClosedAtTheFirstByte) {
  // No ">" anywhere after the opening, so nothing can close it.
  std::string rest = filled("text < & more ", sized(10 << 20));
  std::vector<HostileCase> cases;
  for (const std::string opening :
       {"<!--", "<", "<SPECIAL TYPE=DISPLAY NAME=V ", "<a title=\"", "<!", "<!-"}) {
    cases.push_back({.name = "opened with " + opening,
                     .files = site("V v\n", opening + rest),
                     .environment = kGet,
                     .expected = pageResponse(opening + rest),
                     .bounds = {5, 100}});
  }
  cases.push_back({.name = "server script region never closed",
                   .files = site("SCRIPT_PERL cat\n", "<SCRIPT RUNON=SERVER>" + rest),
                   .environment = kGet,
                   .expected = pageResponse(rest),
                   .bounds = {5, 100}});
  expectHostile(cases);
}

TEST(Hostile, GrowthEndsAtItsBounds) {
  std::vector<HostileCase> cases = {
      // Every pass changes something, so the 100th pass's output is the page.
      {.name = "variable that displays itself",
       .files = site("LOOP \"" + kLoop + "\"\n", kLoop),
       .environment = kGet,
       .expected = pageResponse(kLoop),
       .bounds = {5, 50}},
      {.name = "file that includes itself",
       .files = site("", "<SPECIAL TYPE=INCLUDE NAME=page.html>x"),
       .environment = kGet,
       // 32 nested passes; the 33rd include is copied as it stands, and every level adds its x.
       .expected = pageResponse("<SPECIAL TYPE=INCLUDE NAME=page.html>" + repeat("x", 33)),
       .bounds = {5, 50}},
      {.name = "a thousand includes of a missing file",
       .files = site("", repeat("<SPECIAL TYPE=INCLUDE NAME=missing.html>", 1000)),
       .environment = kGet,
       .expected = pageResponse(repeat("<SPECIAL TYPE=INCLUDE NAME=missing.html>", 1000)),
       .bounds = {5, 50}},
  };
  expectHostile(cases);
}

TEST(Hostile, DoublingEndsAtThePassBound) {
  if (wrapped()) GTEST_SKIP() << "doubling to 256 MiB is too slow under " << testWrapper()[0];
#if defined(__SANITIZE_ADDRESS__)
  // Minutes in this build, near the test's time limit on a busy machine; the bound itself is
  // checked here by PassBoundWithLargeValues.
  GTEST_SKIP() << "doubling to 256 MiB is too slow with AddressSanitizer";
#endif
  // Pass n writes 2^(n-1) copies of the tag, 32 bytes each. The pass that would write 2^24 copies
  // (512 MiB) is abandoned, and the page is empty: the previous pass's 2^23 copies are no page.
  expectHostile({
      {.name = "variable that displays itself twice",
       .files = site("LOOP \"" + kLoop + kLoop + "\"\n", kLoop),
       .environment = kGet,
       .expected = pageResponse(""),
       .bounds = {30, 2200}},
  });
}

TEST(Hostile, PassBoundWithLargeValues) {
  // A site value of 1 MiB inserted 300 times: the first pass would write 300 MiB, beyond the
  // 256 MiB bound, so it is abandoned and the page is empty. Inserted through a second pass, the
  // overflowing pass is the second, and the page is empty too: the first pass's output would show
  // the source of the server script region that only the second pass runs.
  std::string cfg = "SCRIPT_PERL true\nV \"" + std::string(1 << 20, 'v') +
                    "\"\nW \"<SPECIAL TYPE=DISPLAY NAME=V><SPECIAL TYPE=DISPLAY NAME=V>\"\n"
                    "S \"<SCRIPT RUNON=SERVER LANGUAGE=PERL>my $secret = 1;</SCRIPT>\"\n";
  expectHostile({
      {.name = "first pass over the bound",
       .files = site(cfg, repeat("<SPECIAL TYPE=DISPLAY NAME=V>", 300)),
       .environment = kGet,
       .expected = pageResponse(""),
       .bounds = {10, 60}},
      {.name = "second pass over the bound",
       .files = site(
           cfg, "<SPECIAL TYPE=DISPLAY NAME=S>" + repeat("<SPECIAL TYPE=DISPLAY NAME=W>", 150)),
       .environment = kGet,
       .expected = pageResponse(""),
       .bounds = {10, 60}},
  });
}

TEST(Hostile, ScriptsThatMisbehave) {
  std::string big = filled("script text ", sized(10 << 20));
  std::size_t fifty = sized(50000000);
  expectHostile({
      {.name = "script that writes 50 MB",
       .files = site("SCRIPT_PERL perl\n",
                     "[" + perl("print 'x' x " + std::to_string(fifty) + ";") + "]"),
       .environment = kGet,
       .expected = pageResponse("[" + std::string(fifty, 'x') + "]"),
       .bounds = {10, 150}},
      {.name = "script that closes its standard output early",
       .files = site("SCRIPT_PERL perl\n",
                     "[" +
                         perl("$| = 1; print 'early'; close STDOUT; print STDERR \"closed\\n\"; "
                              "print 'late';") +
                         "]"),
       .environment = kGet,
       .expected = pageResponse("[early]"),
       .bounds = {5, 50},
       .expectedErrors = "closed\n"},
      {.name = "shell command that closes its standard output",
       .files = site("SCRIPT_PERL \"echo one; exec >&-; echo two\"\n",
                     "[<SCRIPT RUNON=SERVER>x</SCRIPT>]"),
       .environment = kGet,
       .expected = pageResponse("[one\n]"),
       .bounds = {5, 50},
       .expectedErrors = "/bin/sh: 1: echo: echo: I/O error\n"},
      {.name = "script that never reads its input",
       .files = site("SCRIPT_PERL \"echo done\"\n", "[<SCRIPT RUNON=SERVER>" + big + "</SCRIPT>]"),
       .environment = kGet,
       .expected = pageResponse("[done\n]"),
       .bounds = {5, 100}},
      {.name = "script that reads only part of its input",
       .files = site("SCRIPT_PERL \"head -c 5\"\n", "[<SCRIPT RUNON=SERVER>" + big + "</SCRIPT>]"),
       .environment = kGet,
       .expected = pageResponse("[scrip]"),
       .bounds = {5, 100}},
  });
}

TEST(Hostile, OversizedRequests) {
  std::string value = filled("a<b>", sized(10 << 20));
  std::string shown = repeat("a&lt;b&gt;", value.size() / 4);
  std::string body = "home=1&big=" + value;
  std::string many = "home=1";
  for (int i = 0; i < 100000; ++i) many += "&p" + std::to_string(i) + "=v";
  // A variable this long cannot be passed to a command at all: the script runs without it.
  std::string page =
      "[<SPECIAL TYPE=DISPLAY NAME=HOME>]<SPECIAL TYPE=DISPLAY NAME=BIG>"
      "<SCRIPT RUNON=SERVER>x</SCRIPT>";
  expectHostile({
      {.name = "length of 2147483647 with a short body",
       .files = site("", "page"),
       .environment = {"REQUEST_METHOD=POST", "CONTENT_LENGTH=2147483647"},
       .body = "home=1&x=2",
       .expected = noEntryPointResponse(),
       .bounds = {2, 30},
       .exitStatus = 1},
      {.name = "post body of 10 MB",
       .files = site("SCRIPT_PERL cat\n", page),
       .environment = post(body),
       .body = body,
       .expected = pageResponse("[1]" + shown + "x"),
       .bounds = {10, 200}},
      // Each parameter is a variable: assigning one must not cost a look at every other.
      {.name = "post body of 100,000 parameters",
       .files = site("", "<SPECIAL TYPE=DISPLAY NAME=P99999>"),
       .environment = post(many),
       .body = many,
       .expected = pageResponse("v"),
       .bounds = {5, 100}},
      // The largest query the system lets a web server pass: one environment entry of 128 KiB.
      {.name = "query of 128 KiB",
       .files = site("", "<SPECIAL TYPE=DISPLAY NAME=Q>"),
       .environment = query("home&q=" + std::string(130000, 'q')),
       .expected = pageResponse(std::string(130000, 'q')),
       .bounds = {5, 50}},
  });
}

TEST(Hostile, EveryByteInParameters) {
  // Names hold every byte but "&" and "=" (and, so that a quoted NAME attribute can name them, the
  // quote and the backslash); values every byte but "&". DISPLAY shows the oddly named variable,
  // escaped, and a script shows in hex what reached it through its environment. (The shell that
  // starts a script passes on only variables whose names it accepts, so the value goes under "v".)
  std::string name, value;
  for (int b = 1; b < 256; ++b) {
    if (b != '&' && b != '=' && b != '"' && b != '\\') name += static_cast<char>(b);
    if (b != '&') value += static_cast<char>(b);
  }
  std::string hex;
  for (unsigned char c : value) {
    char digits[4];
    std::snprintf(digits, sizeof digits, "%02x", c);
    hex += digits;
  }
  std::string page = "<SPECIAL TYPE=DISPLAY NAME=\"" + name +
                     "\">|<SCRIPT RUNON=SERVER><!--\nprint unpack('H*', $ENV{v});\n--></SCRIPT>";
  std::string parameters = "home&v=" + value + "&" + name + "=" + value;
  std::string expected = pageResponse(escaped(value) + "|" + hex);
  expectHostile({
      {.name = "through the query",
       .files = site("SCRIPT_PERL perl\n", page),
       .environment = query(parameters),
       .expected = expected,
       .bounds = {5, 50}},
      {.name = "through the body",
       .files = site("SCRIPT_PERL perl\n", page),
       .environment = post(parameters),
       .body = parameters,
       .expected = expected,
       .bounds = {5, 50}},
  });
}

TEST(Hostile, RandomBytes) {
  std::string page = randomBytes(sized(1 << 20), 1, true);
  // Every entry of a configuration file is a variable: a megabyte of random entries is tens of
  // thousands of them.
  std::string configuration = randomBytes(sized(1 << 20), 2, false);
  std::string cut = randomBytes(4096, 3, true);
  // Markup words occurring by chance would change the expected pages.
  ASSERT_FALSE(containsWord(page, "SPECIAL") || containsWord(page, "SCRIPT"));
  for (const char* setting : {"USRFILE", "SCRIPT_PERL", "CONTENT_TYPE", "DEFAULTSCRIPT"}) {
    ASSERT_FALSE(containsWord(configuration, setting) || containsWord(cut, setting));
  }
  expectHostile({
      {.name = "template of random bytes",
       .files = site("", page),
       .environment = kGet,
       .expected = pageResponse(page),
       .bounds = {5, 60}},
      {.name = "configuration of random bytes",
       .files = site(configuration, "fine"),
       .environment = kGet,
       .expected = pageResponse("fine"),
       .bounds = {5, 60}},
      {.name = "configuration of random bytes with Ctrl-Z",
       .files = site(cut, "fine"),
       .environment = kGet,
       .expected = pageResponse("fine"),
       .bounds = {5, 30}},
      {.name = "alias file of random bytes",
       .files = {{"quillmere.usr", configuration}, {"page.html", "fine"}},
       .environment = kGet,
       .expected = invalidAliasResponse(),
       .bounds = {5, 60},
       .exitStatus = 1},
      {.name = "included file of random bytes",
       .files = site("", "<SPECIAL TYPE=INCLUDE NAME=noise.bin>", {{"noise.bin", page}}),
       .environment = kGet,
       .expected = pageResponse(page),
       .bounds = {5, 60}},
  });
}

namespace {

// `count` parameters "NAME=1" with distinct names of four bytes (distinct in any letter case, as
// the variable store compares them), all valid shell names.
std::string tinyParameters(std::size_t count) {
  const std::string first = "ABCDEFGHIJKLMNOPQRSTUVWXYZ_";
  const std::string rest = first + "0123456789";
  std::string text;
  text.reserve(count * 7);
  for (std::size_t i = 0; i < count; ++i) {
    std::size_t n = i;
    std::string name(4, ' ');
    for (std::size_t k = 3; k > 0; --k, n /= rest.size()) name[k] = rest[n % rest.size()];
    name[0] = first[n % first.size()];
    text += "&" + name + "=1";
  }
  return text;
}

}  // namespace

TEST(Hostile, FloodsOfParametersStillStartScripts) {
  // Fitting the environment of each region is linear: 200,000 parameters and three regions cost
  // well under a second (a search per dropped entry took a minute).
  std::string flood = "home=1";
  for (std::size_t i = 0; i < sized(200000); ++i) flood += "&v" + std::to_string(i) + "=x";
  const std::string three =
      "<SCRIPT RUNON=SERVER>a</SCRIPT><SCRIPT RUNON=SERVER>b</SCRIPT>"
      "<SCRIPT RUNON=SERVER>c</SCRIPT>";

  // The site's launch values, the server's variables and the site's own values outlast a flood
  // of parameters longer than they are: the request's own entries go first.
  std::string longer = "home=1";
  for (std::size_t i = 0; i < sized(50000); ++i) {
    std::string parameter = "&p" + std::to_string(100000 + i) + "=" + std::string(13, 'a');
    longer += parameter;  // "p100000=aaaaaaaaaaaaa": 21 bytes, shorter than every value below
  }
  const std::string configuration =
      "SCRIPT_PERL perl\nPATH /usr/local/bin:/usr/bin:/bin\n"
      "PERL5LIB ./lib:/usr/local/share/perl5/site\nSITE_NOTE \"kept though long enough\"\n";
  const std::string report =
      "<SCRIPT RUNON=SERVER><!--\nuse SiteModule; print join('|', map { $ENV{$_} // 'unset' } "
      "qw(PATH PERL5LIB SERVER_SOFTWARE SITE_NOTE)), \"\\n\";\n--></SCRIPT>";
  const std::vector<SiteFile> module = {{"lib/SiteModule.pm", "print \"site module\\n\"; 1;\n"}};
  std::vector<std::string> withServer = post(longer);
  withServer.push_back("SERVER_SOFTWARE=lighttpd/1.4.69 (Debian GNU/Linux)");

  // Entries of a few bytes each: their pointers count too, or the kernel refuses them all (145,000
  // entries of 6 bytes fit in 1 MiB, but not with their pointers in the 2 MiB a program gets).
  const std::string tiny = "home=1" + tinyParameters(sized(145000));
  expectHostile({
      {.name = "200,000 parameters, three regions",
       .files = site("SCRIPT_PERL cat\n", "[<SPECIAL TYPE=DISPLAY NAME=HOME>]" + three),
       .environment = post(flood),
       .body = flood,
       .expected = pageResponse("[1]abc"),
       .bounds = {10, 200}},
      {.name = "50,000 parameters longer than the site's values",
       .files = site(configuration, report, module),
       .environment = withServer,
       .body = longer,
       .expected =
           pageResponse("site module\n/usr/local/bin:/usr/bin:/bin|"
                        "./lib:/usr/local/share/perl5/site|lighttpd/1.4.69 (Debian GNU/Linux)|"
                        "kept though long enough\n"),
       .bounds = {10, 200}},
      {.name = "145,000 parameters of six bytes",
       .files = site("SCRIPT_PERL cat\n", three),
       .environment = post(tiny),
       .body = tiny,
       .expected = pageResponse("abc"),
       .bounds = {10, 200}},
  });
}

TEST(Hostile, SmallStacksShrinkTheEnvironmentBudget) {
  // Under `ulimit -s 1024` a new program gets 256 KiB for its arguments and environment; the
  // budget follows, so the scripts still start.
  if (wrapped()) GTEST_SKIP() << "the limit would apply to " << testWrapper()[0];
  if (access("/usr/bin/prlimit", X_OK) != 0) GTEST_SKIP() << "no /usr/bin/prlimit";
  const std::string body =
      "home=1" + tinyParameters(30000);  // 30,000 entries: 450 KB with pointers
  Site layout(
      site("SCRIPT_PERL cat\n", "<SCRIPT RUNON=SERVER>a</SCRIPT>|<SCRIPT RUNON=SERVER>b</SCRIPT>"));
  CgiRun run;
  run.program = "/usr/bin/prlimit";
  run.arguments = {"--stack=1048576", quillmereBinary()};
  run.directory = layout.path();
  run.environment = post(body);
  run.body = body;
  CgiResult result = runCgi(run);
  EXPECT_EQ(printable(result.output), printable(pageResponse("a|b")));
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.errorOutput, "");
}
