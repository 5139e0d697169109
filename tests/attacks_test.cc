// End-to-end cases for attacks that must fail: markup and directives sent by a visitor (in the
// query, in the body, in a header the web server passes on), parameters that try to change how a
// script starts, and entry points that try to name files. None runs anything, reads a file the
// site does not name, or changes which command a script region starts. Also checks that a script
// gets no descriptor but 0, 1 and 2 and that no request leaves a temporary file behind.
#include <errno.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/end_to_end.h"
#include "tests/support/process_state.h"
#include "tests/support/requests.h"

namespace {

// What a visitor might send to have the program run, read or show something. If any of them were
// carried out the page would show "pwned", the secret, a file's content or the output of cat.
const std::vector<std::string> kPayloads = {
    "<SCRIPT RUNON=SERVER LANGUAGE=PERL><!-- print 'pwned'; --></SCRIPT>",
    "<script runon=server>print 'pwned'</script>",
    "<SPECIAL TYPE=INCLUDE NAME=/etc/passwd>",
    "<SPECIAL TYPE=INCLUDE NAME=secret.txt>",
    "<SPECIAL TYPE=ADD NAME=SCRIPT_PERL VALUE=cat>",
    "<SPECIAL TYPE=DISPLAY NAME=SECRET>",
    "\"><SPECIAL TYPE=DISPLAY NAME=SECRET><a title=\"",
    "'><SPECIAL TYPE=INCLUDE NAME=secret.txt><a title='",
    "--><SPECIAL TYPE=DISPLAY NAME=SECRET><!--",
};

const std::string kConfiguration =
    "SCRIPT_PERL perl\nSECRET s3cret\nOPEN \"<input value='\"\nCLOSE \"'>\"\n";
const std::vector<SiteFile> kSecret = {{"secret.txt", "file content"}};

}  // namespace

TEST(Attacks, MarkupFromVisitorsStaysText) {
  // The value is shown in text, inside an attribute the site builds around it, and the script that
  // follows shows which command runs the region.
  const std::string page =
      "[<SPECIAL TYPE=DISPLAY NAME=X>]<SPECIAL TYPE=DISPLAY NAME=OPEN>"
      "<SPECIAL TYPE=DISPLAY NAME=X><SPECIAL TYPE=DISPLAY NAME=CLOSE>" +
      perl("print ' perl ran';");
  const std::string agentPage =
      "[<SPECIAL TYPE=DISPLAY NAME=HTTP_USER_AGENT>]<SPECIAL TYPE=DISPLAY NAME=OPEN>"
      "<SPECIAL TYPE=DISPLAY NAME=HTTP_USER_AGENT><SPECIAL TYPE=DISPLAY NAME=CLOSE>" +
      perl("print ' perl ran';");
  std::vector<EndToEndCase> cases;
  for (const std::string& payload : kPayloads) {
    std::string shown = escaped(payload);
    std::string expected = pageResponse("[" + shown + "]<input value='" + shown + "'> perl ran");
    cases.push_back({.name = "query: " + payload,
                     .files = site(kConfiguration, page, kSecret),
                     .environment = query("home&x=" + payload),
                     .expected = expected});
    std::string body = "home=1&x=" + payload;
    cases.push_back({.name = "body: " + payload,
                     .files = site(kConfiguration, page, kSecret),
                     .environment = post(body),
                     .body = body,
                     .expected = expected});
    cases.push_back(
        {.name = "user agent: " + payload,
         .files = site(kConfiguration, agentPage, kSecret),
         .environment = {"REQUEST_METHOD=GET", "QUERY_STRING=home", "HTTP_USER_AGENT=" + payload},
         .expected = expected});
  }
  expectCases(cases);
}

TEST(Attacks, ScriptsMustEscapeWhatTheyPrint) {
  // A script's output is the site's markup: printed raw, a visitor's directive runs in the next
  // pass. Escaped, it stays text. (The directive here only shows a site value.)
  const std::string payload = "<SPECIAL TYPE=DISPLAY NAME=SECRET>";
  const std::string escapeInPerl =
      "my $v = $ENV{x}; $v =~ s/&/&amp;/g; $v =~ s/</&lt;/g; $v =~ s/>/&gt;/g; "
      "$v =~ s/\\x22/&quot;/g; $v =~ s/\\x27/&#39;/g; print $v;";
  expectCases({
      {.name = "printed raw, the next pass carries it out",
       .files = site(kConfiguration, perl("print $ENV{x};")),
       .environment = query("home&x=" + payload),
       .expected = pageResponse("s3cret")},
      {.name = "printed escaped, it stays text",
       .files = site(kConfiguration, perl(escapeInPerl)),
       .environment = query("home&x=" + payload),
       .expected = pageResponse(escaped(payload))},
      {.name = "a header printed escaped stays text",
       .files = site(kConfiguration, perl(escapeInPerl)),
       .environment = {"REQUEST_METHOD=GET", "QUERY_STRING=home", "x=" + payload},
       .expected = pageResponse(escaped(payload))},
  });
}

TEST(Attacks, ParametersCannotChangeHowScriptsStart) {
  const std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
  // Each of these, if a script saw it, would run the site's planted files or change the command.
  const std::vector<std::string> attacks = {
      "PERL5OPT=-Mpwn",
      "PERL5OPT=-Mpwn&PERL5LIB=evil",
      "PERL5OPT=-d&PERL5DB=BEGIN{print q(pwned)}",
      "PERL5LIB=evil",
      "PERL5DB=BEGIN{print q(pwned)}",
      "LD_PRELOAD=/nonexistent/pwn.so",
      "BASH_ENV=evil.sh",
      "ENV=evil.sh",
      "IFS=/",
      "PATH=evil",
      "path=evil",
      "Path=evil:/usr/bin:/bin",
      "BASH_FUNC_perl%%=() { echo pwned; }",
      // /bin/sh (dash) drops the name above itself, as it is no shell name; this one it passes on.
      "BASH_FUNC_perl=() { echo pwned; }",
      "SCRIPT_PERL=cat",
      "DEFAULTSCRIPT=NONE",
      "USRFILE=other.usr",
      "CONTENT_TYPE=text/plain",
  };
  const std::vector<SiteFile> planted = {
      {"evil/pwn.pm", "print \"pwned by pwn.pm\\n\"; 1;\n"},
      {"evil/perl", "#!/bin/sh\necho pwned by PATH\n", 0755},
      {"evil/cat", "#!/bin/sh\necho pwned by PATH\n", 0755},
      {"evil.sh", "echo pwned by a start file\n"},
      {"other.usr", "home secret.txt\n"},
      {"secret.txt", "file content"},
  };
  // The script reports what it sees of each launch variable (an empty one, as a wrapper such as
  // valgrind may leave LD_PRELOAD, counts as unset). Its region names no language, so
  // DEFAULTSCRIPT decides it.
  const std::string report =
      "<SCRIPT RUNON=SERVER><!--\n"
      "print \"perl ran\\n\"; for my $n (qw(PERL5OPT PERL5DB PERL5LIB LD_PRELOAD BASH_ENV ENV "
      "IFS BASH_FUNC_perl)) { print \"$n=\", length($ENV{$n} // '') ? $ENV{$n} : 'unset', \"\\n\" "
      "} "
      "print \"PATH=$ENV{PATH}\\n\";"
      "\n--></SCRIPT>";
  const std::string expected = pageResponse(
      "perl ran\nPERL5OPT=unset\nPERL5DB=unset\nPERL5LIB=unset\nLD_PRELOAD=unset\n"
      "BASH_ENV=unset\nENV=unset\nIFS=unset\nBASH_FUNC_perl=unset\nPATH=" +
      path + "\n");
  std::vector<EndToEndCase> cases;
  // Once with perl started by the shell, once through bash, which reads BASH_ENV and imports
  // exported functions.
  for (const std::string command : {"perl", "\"bash -c perl\""}) {
    std::string configuration = "SCRIPT_PERL " + command + "\n";
    for (const std::string& attack : attacks) {
      cases.push_back({.name = command + " query: " + attack,
                       .files = site(configuration, report, planted),
                       .environment = query("home&" + attack),
                       .expected = expected});
      std::string body = "home=1&" + attack;
      cases.push_back({.name = command + " body: " + attack,
                       .files = site(configuration, report, planted),
                       .environment = post(body),
                       .body = body,
                       .expected = expected});
    }
  }
  expectCases(cases);
}

TEST(Attacks, StartVariablesKeepTheirLaunchValues) {
  // Variables that the C library, perl, its modules and HTTP or TLS clients read when they start.
  // A script sees each with the value it had before the request's parameters: the configuration's
  // TZ and LANG, and nothing for the others. An ADD changes what DISPLAY shows, not what a script
  // sees.
  const std::string configuration = "SCRIPT_PERL perl\nTZ UTC0\nLANG C\n";
  const std::vector<std::string> names = {"GLIBC_TUNABLES",
                                          "MALLOC_TOP_PAD_",
                                          "MALLOC_ARENA_MAX",
                                          "PERL_HASH_SEED",
                                          "PERL_PERTURB_KEYS",
                                          "PERL_USE_UNSAFE_INC",
                                          "PERL_LWP_SSL_VERIFY_HOSTNAME",
                                          "PERLLIB",
                                          "PERLIO",
                                          "TZ",
                                          "LANG",
                                          "LANGUAGE",
                                          "LC_ALL",
                                          "LC_TIME",
                                          "LC_TELEPHONE",
                                          "http_proxy",
                                          "HTTPS_PROXY",
                                          "all_proxy",
                                          "no_proxy",
                                          "CGI_HTTP_PROXY",
                                          "OPENSSL_CONF",
                                          "OPENSSL_ENGINES",
                                          "OPENSSL_MODULES",
                                          "SSL_CERT_FILE",
                                          "SSL_CERT_DIR"};
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : " ") + name;
  // `use strict` loads strict.pm, which a PERLLIB of the visitor's choosing would plant.
  const std::string page =
      "<SPECIAL TYPE=ADD NAME=TZ VALUE=EST5>[<SPECIAL TYPE=DISPLAY NAME=TZ>]" +
      perl("use strict; print \"perl ran\\n\"; for my $n (qw(" + list +
           ")) { print \"$n=\", $ENV{$n} // 'unset', \"\\n\" } "
           "print 'dot in @INC: ', (grep { $_ eq '.' } @INC) ? 'yes' : 'no', \"\\n\";");
  std::string report = "[EST5]perl ran\n";
  for (const std::string& name : names) {
    report += name + "=" + (name == "TZ" ? "UTC0" : name == "LANG" ? "C" : "unset") + "\n";
  }
  report += "dot in @INC: no\n";
  const std::vector<SiteFile> planted = {
      {"evil/strict.pm", "print \"pwned by strict.pm\\n\"; 1;\n"}};
  const std::vector<std::string> attacks = {
      "GLIBC_TUNABLES=glibc.rtld.optional_static_tls=0x7fffffff",
      "glibc_tunables=glibc.malloc.check=3",
      "MALLOC_TOP_PAD_=281474976710655&MALLOC_ARENA_MAX=1",
      "PERL_HASH_SEED=0&PERL_PERTURB_KEYS=0",
      "PERL_USE_UNSAFE_INC=1",
      "PERL_LWP_SSL_VERIFY_HOSTNAME=0",
      "PERLLIB=evil",
      "PERLIO=:crlf",
      "TZ=EST5&LANG=xx_YY.UTF-8&LANGUAGE=xx&LC_ALL=xx_YY.UTF-8&LC_TIME=xx&LC_TELEPHONE=xx",
      "TZ=&LANG=",
      "http_proxy=http://evil:3128&HTTPS_PROXY=http://evil:3128&all_proxy=socks5://evil",
      "no_proxy=*&CGI_HTTP_PROXY=http://evil:3128",
      "OPENSSL_CONF=evil.cnf&OPENSSL_ENGINES=evil&OPENSSL_MODULES=evil",
      "SSL_CERT_FILE=evil.pem&SSL_CERT_DIR=evil",
  };
  std::vector<EndToEndCase> cases;
  for (const std::string& attack : attacks) {
    cases.push_back({.name = "query: " + attack,
                     .files = site(configuration, page, planted),
                     .environment = query("home&" + attack),
                     .expected = pageResponse(report)});
    const std::string body = "home=1&" + attack;
    cases.push_back({.name = "body: " + attack,
                     .files = site(configuration, page, planted),
                     .environment = post(body),
                     .body = body,
                     .expected = pageResponse(report)});
  }
  // bash reads SHELLOPTS at start: xtrace would write the commands it runs to standard error.
  cases.push_back({.name = "bash with SHELLOPTS",
                   .files = site("SCRIPT_PERL \"bash -c perl\"\n", perl("print 'perl ran';")),
                   .environment = query("home&SHELLOPTS=xtrace&BASHOPTS=xpg_echo"),
                   .expected = pageResponse("perl ran")});
  expectCases(cases);
}

TEST(Attacks, EntryPointsNameOnlyAliases) {
  const std::vector<SiteFile> files = {kAliases, {"page.html", "page"}, {"sub/x.html", "x"}};
  const std::string longName(10000, 'e');
  std::vector<EndToEndCase> cases;
  for (const std::string name :
       {"../page.html", "../../../../etc/passwd", "/etc/passwd", "/", "./home", "home/",
        "page.html", "sub/x.html", "home/../home", "HOME"}) {
    cases.push_back({.name = "query: " + name,
                     .files = files,
                     .environment = query(name),
                     .expected = invalidAliasResponse(),
                     .exitStatus = 1});
    cases.push_back({.name = "body: " + name,
                     .files = files,
                     .environment = post(name + "=1"),
                     .body = name + "=1",
                     .expected = invalidAliasResponse(),
                     .exitStatus = 1});
  }
  const std::string zero = std::string("ho\0me=1", 7);
  const std::string zeroAfter = std::string("home\0/../secret=1", 17);
  cases.push_back({.name = "body: zero byte in the name",
                   .files = files,
                   .environment = post(zero),
                   .body = zero,
                   .expected = invalidAliasResponse(),
                   .exitStatus = 1});
  cases.push_back({.name = "body: zero byte after a listed name",
                   .files = files,
                   .environment = post(zeroAfter),
                   .body = zeroAfter,
                   .expected = pageResponse("page")});
  cases.push_back({.name = "query: 10000 bytes",
                   .files = files,
                   .environment = query(longName),
                   .expected = invalidAliasResponse(),
                   .exitStatus = 1});
  cases.push_back({.name = "body: 10000 bytes",
                   .files = files,
                   .environment = post(longName),
                   .body = longName,
                   .expected = invalidAliasResponse(),
                   .exitStatus = 1});
  cases.push_back({.name = "10000 bytes that the alias file lists",
                   .files = {{"quillmere.usr", longName + " page.html\n"}, {"page.html", "page"}},
                   .environment = query(longName),
                   .expected = pageResponse("page")});
  expectCases(cases);
}

TEST(Attacks, OnlyStandardDescriptorsReachScripts) {
  // ls lists its own handle on the directory as 3.
  const std::string listing = "0\n1\n2\n3\n";
  const std::string cfg =
      "SCRIPT_PERL \"ls /proc/self/fd\"\nV \"<SCRIPT RUNON=SERVER>x</SCRIPT>\"\n";
  const std::string region = "<SCRIPT RUNON=SERVER>x</SCRIPT>";
  expectCases({
      {.name = "from the template",
       .files = site(cfg, region),
       .environment = kGet,
       .expected = pageResponse(listing)},
      {.name = "from an included file",
       .files = site(cfg, "<SPECIAL TYPE=INCLUDE NAME=sub/part.html>", {{"sub/part.html", region}}),
       .environment = kGet,
       .expected = pageResponse(listing)},
      {.name = "from a later pass",
       .files = site(cfg, "<SPECIAL TYPE=DISPLAY NAME=V>"),
       .environment = kGet,
       .expected = pageResponse(listing)},
      {.name = "after a request body",
       .files = site(cfg, region),
       .environment = post("home=1"),
       .body = "home=1",
       .expected = pageResponse(listing)},
      {.name = "second region",
       .files = site(cfg, region + region),
       .environment = kGet,
       .expected = pageResponse(listing + listing)},
      // A web server may start the program with more descriptors open; none of them reaches a
      // script.
      {.name = "descriptors 3, 4 and 9 handed down by the server",
       .files = site(cfg, region + "<SPECIAL TYPE=INCLUDE NAME=sub/part.html>",
                     {{"sub/part.html", region}}),
       .environment = kGet,
       .expected = pageResponse(listing + listing),
       .openDescriptors = {3, 4, 9}},
  });
}

namespace {

// Gives this process a /tmp of its own: an empty file system that no other process writes to.
// Empty when that worked, else why not.
std::string privateTemporaryDirectory() {
  if (unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mount --make-rprivate: ") + std::strerror(errno);
  }
  if (mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
    return std::string("mount tmpfs: ") + std::strerror(errno);
  }
  return "";
}

struct TemporaryFileCase {
  std::string name;
  std::vector<SiteFile> files;
  std::vector<std::string> environment;
  std::string body;
  std::string expected;
};

// Runs `cases` in a child process with a private /tmp and TMPDIR, each in a site made there, and
// yields what went wrong: wrong pages, or anything left in /tmp once the sites are gone. Yields
// "skip: ..." when no private /tmp can be had.
std::string runWithPrivateTemporaryDirectory(const std::vector<TemporaryFileCase>& cases) {
  // In a child process, whose mount namespace and environment go with it.
  return inChildProcess([&cases] {
    // The build may itself live under /tmp, which the private /tmp hides: keep the program's bytes
    // and put them back inside it.
    std::string program = readFile(quillmereBinary());
    std::string problems = privateTemporaryDirectory();
    if (!problems.empty()) {
      problems = "skip: " + problems;
    } else if (program.empty()) {
      problems = "cannot read " + quillmereBinary() + "\n";
    } else {
      setenv("TMPDIR", "/tmp", 1);  // where this process makes its sites
      mkdir("/tmp/own", 01777);
      mkdir("/tmp/program", 0755);
      writeFile("/tmp/program/quillmere", program);
      chmod("/tmp/program/quillmere", 0755);
      for (const TemporaryFileCase& c : cases) {
        Site layout(c.files);
        CgiRun run;
        run.program = "/tmp/program/quillmere";
        run.directory = layout.path();
        run.environment = c.environment;
        run.environment.push_back("TMPDIR=/tmp/own");
        run.body = c.body;
        CgiResult result = runCgi(run);
        if (result.output != c.expected) {
          problems += c.name + ": page " + printable(result.output.substr(0, 200)) + "\n";
        }
      }
      std::vector<std::string> left = filesUnder("/tmp");
      if (left != std::vector<std::string>{"own", "program", "program/quillmere"}) {
        problems += "left in /tmp:";
        for (const std::string& path : left) problems += " " + path;
        problems += "\n";
      }
    }
    return problems;
  });
}

}  // namespace

TEST(Attacks, NoTemporaryFileLeftBehind) {
  // Every kind of request, in a /tmp of its own (and TMPDIR within it) that nothing else on the
  // machine writes to; once the sites are removed, nothing is left there.
  const std::string cfg = "SCRIPT_PERL perl\nV \"<SPECIAL TYPE=DISPLAY NAME=W>\"\nW w\n";
  const std::string loop = "<SPECIAL TYPE=DISPLAY NAME=LOOP>";
  std::string problems = runWithPrivateTemporaryDirectory({
      {.name = "passes",
       .files = site(cfg, "<SPECIAL TYPE=DISPLAY NAME=V>"),
       .environment = kGet,
       .expected = pageResponse("w")},
      {.name = "script",
       .files = site(cfg, perl("print 'p';")),
       .environment = kGet,
       .expected = pageResponse("p")},
      {.name = "script that dies",
       .files = site(cfg, "a" + perl("exit 3;") + "b"),
       .environment = kGet,
       .expected = pageResponse("ab")},
      {.name = "script that is killed",
       .files = site(cfg, "a" + perl("kill 'KILL', $$;") + "b"),
       .environment = kGet,
       .expected = pageResponse("ab")},
      {.name = "post",
       .files = site(cfg, "<SPECIAL TYPE=DISPLAY NAME=HOME>"),
       .environment = post("home=1"),
       .body = "home=1",
       .expected = pageResponse("1")},
      {.name = "no entry point", .files = site(cfg, "x"), .expected = noEntryPointResponse()},
      {.name = "invalid alias",
       .files = site(cfg, "x"),
       .environment = query("nope"),
       .expected = invalidAliasResponse()},
      {.name = "no input file",
       .files = {kAliases},
       .environment = kGet,
       .expected = noInputFileResponse()},
      {.name = "hundred passes",
       .files = site("LOOP \"" + loop + "\"\n", loop),
       .environment = kGet,
       .expected = pageResponse(loop)},
      {.name = "first pass over its bound",
       .files = site(cfg, perl("print 'x' x 270000000;")),
       .environment = kGet,
       .expected = pageResponse(std::string())},
  });
  if (problems.rfind("skip: ", 0) == 0) GTEST_SKIP() << problems;
  EXPECT_EQ(problems, "");
}
