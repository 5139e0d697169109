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

namespace {

const SiteFile kAliases = {"quillmere.usr", "home page.html\n"};
const std::vector<std::string> kGet = {"REQUEST_METHOD=GET", "QUERY_STRING=home"};

std::vector<SiteFile> site(const std::string& configuration, const std::string& page,
                           std::vector<SiteFile> more = {}) {
  std::vector<SiteFile> files = {kAliases, {"quillmere.cfg", configuration}, {"page.html", page}};
  files.insert(files.end(), more.begin(), more.end());
  return files;
}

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
      perlRegion("print ' perl ran';");
  const std::string agentPage =
      "[<SPECIAL TYPE=DISPLAY NAME=HTTP_USER_AGENT>]<SPECIAL TYPE=DISPLAY NAME=OPEN>"
      "<SPECIAL TYPE=DISPLAY NAME=HTTP_USER_AGENT><SPECIAL TYPE=DISPLAY NAME=CLOSE>" +
      perlRegion("print ' perl ran';");
  std::vector<EndToEndCase> cases;
  for (const std::string& payload : kPayloads) {
    std::string shown = htmlEscaped(payload);
    std::string expected = pageResponse("[" + shown + "]<input value='" + shown + "'> perl ran");
    cases.push_back({"query: " + payload, site(kConfiguration, page, kSecret),
                     getRequest("home&x=" + payload), "", expected});
    std::string body = "home=1&x=" + payload;
    cases.push_back({"body: " + payload, site(kConfiguration, page, kSecret), postRequest(body),
                     body, expected});
    cases.push_back({"user agent: " + payload,
                     site(kConfiguration, agentPage, kSecret),
                     {"REQUEST_METHOD=GET", "QUERY_STRING=home", "HTTP_USER_AGENT=" + payload},
                     "",
                     expected});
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
      {"printed raw, the next pass carries it out",
       site(kConfiguration, perlRegion("print $ENV{x};")), getRequest("home&x=" + payload), "",
       pageResponse("s3cret")},
      {"printed escaped, it stays text", site(kConfiguration, perlRegion(escapeInPerl)),
       getRequest("home&x=" + payload), "", pageResponse(htmlEscaped(payload))},
      {"a header printed escaped stays text",
       site(kConfiguration, perlRegion(escapeInPerl)),
       {"REQUEST_METHOD=GET", "QUERY_STRING=home", "x=" + payload},
       "",
       pageResponse(htmlEscaped(payload))},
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
      cases.push_back({command + " query: " + attack, site(configuration, report, planted),
                       getRequest("home&" + attack), "", expected});
      std::string body = "home=1&" + attack;
      cases.push_back({command + " body: " + attack, site(configuration, report, planted),
                       postRequest(body), body, expected});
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
      perlRegion("use strict; print \"perl ran\\n\"; for my $n (qw(" + list +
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
    cases.push_back({"query: " + attack, site(configuration, page, planted),
                     getRequest("home&" + attack), "", pageResponse(report)});
    const std::string body = "home=1&" + attack;
    cases.push_back({"body: " + attack, site(configuration, page, planted), postRequest(body), body,
                     pageResponse(report)});
  }
  // bash reads SHELLOPTS at start: xtrace would write the commands it runs to standard error.
  cases.push_back({"bash with SHELLOPTS",
                   site("SCRIPT_PERL \"bash -c perl\"\n", perlRegion("print 'perl ran';")),
                   getRequest("home&SHELLOPTS=xtrace&BASHOPTS=xpg_echo"), "",
                   pageResponse("perl ran")});
  expectCases(cases);
}

TEST(Attacks, EntryPointsNameOnlyAliases) {
  const std::string badAlias = errorResponse("404 Not Found", "<p>invalid alias</p>");
  const std::vector<SiteFile> files = {kAliases, {"page.html", "page"}, {"sub/x.html", "x"}};
  const std::string longName(10000, 'e');
  std::vector<EndToEndCase> cases;
  for (const std::string name :
       {"../page.html", "../../../../etc/passwd", "/etc/passwd", "/", "./home", "home/",
        "page.html", "sub/x.html", "home/../home", "HOME"}) {
    cases.push_back({"query: " + name, files, getRequest(name), "", badAlias, 1});
    cases.push_back({"body: " + name, files, postRequest(name + "=1"), name + "=1", badAlias, 1});
  }
  const std::string zero = std::string("ho\0me=1", 7);
  const std::string zeroAfter = std::string("home\0/../secret=1", 17);
  cases.push_back({"body: zero byte in the name", files, postRequest(zero), zero, badAlias, 1});
  cases.push_back({"body: zero byte after a listed name", files, postRequest(zeroAfter), zeroAfter,
                   pageResponse("page")});
  cases.push_back({"query: 10000 bytes", files, getRequest(longName), "", badAlias, 1});
  cases.push_back({"body: 10000 bytes", files, postRequest(longName), longName, badAlias, 1});
  cases.push_back({"10000 bytes that the alias file lists",
                   {{"quillmere.usr", longName + " page.html\n"}, {"page.html", "page"}},
                   getRequest(longName),
                   "",
                   pageResponse("page")});
  expectCases(cases);
}

TEST(Attacks, OnlyStandardDescriptorsReachScripts) {
  // ls lists its own handle on the directory as 3.
  const std::string listing = "0\n1\n2\n3\n";
  const std::string cfg =
      "SCRIPT_PERL \"ls /proc/self/fd\"\nV \"<SCRIPT RUNON=SERVER>x</SCRIPT>\"\n";
  const std::string region = "<SCRIPT RUNON=SERVER>x</SCRIPT>";
  expectCases({
      {"from the template", site(cfg, region), kGet, "", pageResponse(listing)},
      {"from an included file",
       site(cfg, "<SPECIAL TYPE=INCLUDE NAME=sub/part.html>", {{"sub/part.html", region}}), kGet,
       "", pageResponse(listing)},
      {"from a later pass", site(cfg, "<SPECIAL TYPE=DISPLAY NAME=V>"), kGet, "",
       pageResponse(listing)},
      {"after a request body", site(cfg, region), postRequest("home=1"), "home=1",
       pageResponse(listing)},
      {"second region", site(cfg, region + region), kGet, "", pageResponse(listing + listing)},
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
      {"passes", site(cfg, "<SPECIAL TYPE=DISPLAY NAME=V>"), kGet, "", pageResponse("w")},
      {"script", site(cfg, perlRegion("print 'p';")), kGet, "", pageResponse("p")},
      {"script that dies", site(cfg, "a" + perlRegion("exit 3;") + "b"), kGet, "",
       pageResponse("ab")},
      {"script that is killed", site(cfg, "a" + perlRegion("kill 'KILL', $$;") + "b"), kGet, "",
       pageResponse("ab")},
      {"post", site(cfg, "<SPECIAL TYPE=DISPLAY NAME=HOME>"), postRequest("home=1"), "home=1",
       pageResponse("1")},
      {"no entry point",
       site(cfg, "x"),
       {},
       "",
       errorResponse("400 Bad Request", "<p>no entry point specified</p>")},
      {"invalid alias", site(cfg, "x"), getRequest("nope"), "",
       errorResponse("404 Not Found", "<p>invalid alias</p>")},
      {"no input file",
       {kAliases},
       kGet,
       "",
       errorResponse("404 Not Found", "<p>no input file</p>")},
      {"hundred passes", site("LOOP \"" + loop + "\"\n", loop), kGet, "", pageResponse(loop)},
      {"first pass over its bound", site(cfg, perlRegion("print 'x' x 270000000;")), kGet, "",
       pageResponse(std::string())},
  });
  if (problems.rfind("skip: ", 0) == 0) GTEST_SKIP() << problems;
  EXPECT_EQ(problems, "");
}
