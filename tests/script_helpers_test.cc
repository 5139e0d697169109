// End-to-end cases for the Perl helper module that the project ships (perl/Quillmere/Request.pm),
// found through a PERL5LIB that the site's configuration sets, as the demo site finds it, and run
// by real perl inside real requests: a visitor's directives printed with it stay text, and it
// decodes and lists parameters as browsers send them, never yielding a value the visitor did not
// send under a launch variable's name.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/end_to_end.h"
#include "tests/support/requests.h"

namespace {

std::string configuration() {
  return "SCRIPT_PERL perl\nPERL5LIB \"" + sourceDirectory() +
         "/perl\"\nSECRET s3cret\nTZ UTC0\nLANG C\n";
}

// `page` in a site of the configuration above, beside a file that a visitor's directive might try
// to include.
std::vector<SiteFile> siteWith(const std::string& page) {
  return site(configuration(), page, {{"secret.txt", "file content"}});
}

// What a browser sends for `text` in a form field: letters, digits and "*-._" as they are, a space
// as "+", every other byte as %XX.
std::string formEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// The same request by GET and by POST: `parameters` after the entry point "home".
void addBoth(std::vector<EndToEndCase>& cases, const std::string& name, const std::string& page,
             const std::string& parameters, const std::string& expected) {
  cases.push_back({.name = "GET: " + name,
                   .files = siteWith(page),
                   .environment = query("home&" + parameters),
                   .expected = pageResponse(expected)});
  const std::string body = "home=&" + parameters;
  cases.push_back({.name = "POST: " + name,
                   .files = siteWith(page),
                   .environment = post(body),
                   .body = body,
                   .expected = pageResponse(expected)});
}

}  // namespace

TEST(ScriptHelpers, VisitorsDirectivesPrintedAsTextRunNothing) {
  // Printed raw, a decoded field is the site's markup, and the next pass carries it out; printed
  // with print_text it stays text, in that pass and every later one.
  const std::string printsText =
      "[" + perl("use Quillmere::Request qw(param print_text); print_text(param('x'));") + "]";
  const std::string printsRaw =
      "[" + perl("use Quillmere::Request qw(param); print param('x');") + "]";
  const std::string script = "<SCRIPT RUNON=SERVER LANGUAGE=PERL><!-- print \"pwned\" --></SCRIPT>";
  const std::vector<std::string> payloads = {
      script,
      "<script runon=server>print 'pwned'</script>",
      "<SPECIAL TYPE=INCLUDE NAME=secret.txt>",
      "<SPECIAL TYPE=DISPLAY NAME=SECRET>",
      "<SPECIAL TYPE=ADD NAME=SCRIPT_PERL VALUE=cat>" + script,
      "\"><SPECIAL TYPE=DISPLAY NAME=SECRET><a title=\"",
      "--><SPECIAL TYPE=INCLUDE NAME=secret.txt><!--",
  };
  std::vector<EndToEndCase> cases;
  for (const std::string& payload : payloads) {
    const std::string shown = "[" + escaped(payload) + "]";
    addBoth(cases, "form-encoded " + payload, printsText, "x=" + formEncoded(payload), shown);
  }
  // Sent as it stands: the shell and the program take the bytes, and only the escaping counts.
  addBoth(cases, "raw " + script, printsText, "x=" + script, "[" + escaped(script) + "]");
  addBoth(cases, "printed raw, it runs", printsRaw, "x=" + formEncoded(script), "[pwned]");
  addBoth(cases, "printed raw, it includes", printsRaw,
          "x=" + formEncoded("<SPECIAL TYPE=INCLUDE NAME=secret.txt>"), "[file content]");
  expectCases(cases);
}

TEST(ScriptHelpers, ParametersDecodedAsBrowsersSendThem) {
  // Each line: the parameter as sent, then what param() yields, escaped and written as UTF-8.
  struct Row {
    std::string sent;
    std::string asked;  // the name param() is called with
    std::string shown;
  };
  const std::vector<Row> rows = {
      {"plus=a+b+", "plus", "[a b ]"},
      {"escapes=%3C%26%3E%22%27", "escapes", "[&lt;&amp;&gt;&quot;&#39;]"},
      {"escaped_plus=1%2B1", "escaped_plus", "[1+1]"},
      {"utf8=%C3%A9t%C3%A9+%E2%98%BA", "utf8", "[\xC3\xA9t\xC3\xA9 \xE2\x98\xBA]"},
      {"raw_utf8=\xC3\xA9", "raw_utf8", "[\xC3\xA9]"},
      {"malformed=a%FFb", "malformed",
       "[a\xEF\xBF\xBD"
       "b]"},
      {"not_escapes=%zz%4", "not_escapes", "[%zz%4]"},
      {"equals=a=b", "equals", "[a=b]"},
      {"Mixed=case", "MIXED", "[case]"},
      {"empty=", "empty", "undef"},
      {"", "never_sent", "undef"},
  };
  std::string code = "use Quillmere::Request qw(param print_text);\n";
  std::string parameters;
  std::string expected;
  for (const Row& row : rows) {
    code += "my $v_" + row.asked + " = param('" + row.asked + "'); defined $v_" + row.asked +
            " ? print_text('[', $v_" + row.asked + ", ']') : print 'undef'; print qq(\\n);\n";
    if (!row.sent.empty()) parameters += (parameters.empty() ? "" : "&") + row.sent;
    expected += row.shown + "\n";
  }
  std::vector<EndToEndCase> cases;
  addBoth(cases, "param", perl(code), parameters, expected);

  // print_text writes characters to a handle that encodes by itself, and UTF-8 bytes to a plain
  // one; escape_html leaves a byte string's bytes as they are.
  const std::string layers = perl(
      "use Quillmere::Request qw(param escape_html print_text);\n"
      "print escape_html($ENV{x}), qq(\\n);\n"
      "binmode STDOUT, ':encoding(UTF-8)'; print_text(param('x'), qq(\\n));");
  addBoth(cases, "output layers", layers, "x=%3C%C3%A9%3E", "%3C%C3%A9%3E\n&lt;\xC3\xA9&gt;\n");
  expectCases(cases);
}

TEST(ScriptHelpers, GetParametersInTheirOrder) {
  const std::string page = perl(
      "use Quillmere::Request qw(param query_params print_text);\n"
      "print_text(join(' ', map { qq($_->[0]=[$_->[1]]) } query_params()), qq(\\n));\n"
      "print_text(join(' ', map { $_ . '=' . (param($_) // 'undef') } qw(b path e-mail)));");
  const std::string parameters =
      "home&b=2&a=%C3%A9+x&b=3&e-mail=x%40y&path=%2Ftmp&&=skipped&flag&c=d=e&n%20m=1";
  const std::string listed =
      "home=[] b=[2] a=[\xC3\xA9 x] b=[3] e-mail=[x@y] path=[/tmp] flag=[] c=[d=e] n m=[1]\n";
  std::vector<std::string> head = query(parameters);
  head[0] = "REQUEST_METHOD=HEAD";
  std::vector<std::string> postWithQuery = post("home=&b=2");
  postWithQuery.push_back("QUERY_STRING=home&b=1");
  // The program keeps the last value of a name; the shell drops "e-mail"; "path" is a launch
  // variable, whose value scripts see is the server's.
  expectCases({
      {.name = "GET",
       .files = siteWith(page),
       .environment = query(parameters),
       .expected = pageResponse(listed + "b=3 path=undef e-mail=undef")},
      {.name = "HEAD, read as GET",
       .files = siteWith(page),
       .environment = head,
       .expected = pageResponse(listed + "b=3 path=undef e-mail=undef")},
      // On POST the body is consumed: the query string the web server passes is not the request's.
      {.name = "POST",
       .files = siteWith(page),
       .environment = postWithQuery,
       .body = "home=&b=2",
       .expected = pageResponse("\nb=2 path=undef e-mail=undef")},
  });
}

TEST(ScriptHelpers, LaunchNamesNeverYieldTheServersValue) {
  // Fields named like the variables that the program starts scripts with (the web server's or the
  // configuration's values, or none), in several letter cases, and names just beside them. For
  // every name param() yields the visitor's value when the script sees it, and undef otherwise.
  const std::vector<std::string> names = {
      "path", "PATH", "Path", "comspec", "ifs", "env", "Env", "bash_env", "shellopts", "bashopts",
      "ps4", "cdpath", "gconv_path", "getconf_dir", "hostaliases", "localdomain", "locpath",
      "nis_path", "nlspath", "resolv_host_conf", "res_options", "tmpdir", "tzdir", "glibc_tunables",
      "tz", "TZ", "lang", "language", "lc_all", "LC_CTYPE", "lc_collate", "lc_messages",
      "lc_monetary", "lc_numeric", "lc_time", "lc_address", "lc_identification", "lc_measurement",
      "lc_name", "lc_paper", "lc_telephone", "no_proxy", "openssl_conf", "openssl_engines",
      "openssl_modules", "ssl_cert_file", "ssl_cert_dir", "LD_PRELOAD", "ld_library_path", "ld_x",
      "BASH_FUNC_x", "perl5lib", "PERL5OPT", "perl_hash_seed", "PERLIO", "perllib", "perldb_opts",
      "malloc_arena_max", "http_proxy", "HTTPS_PROXY", "all_proxy", "Cgi_Http_Proxy", "x_proxy",
      // beside them: not launch variables
      "paths", "xpath", "lc_other", "perl", "ld", "proxy", "proxy_x", "envelope", "tzx", "who",
      "SERVER_NAME", "SCRIPT_PERL"};
  std::string body = "home=";
  std::string list;
  for (const std::string& name : names) {
    body += "&" + name + "=visitor";
    list += name + " ";
  }
  // The script looks each name up as the program does, in any letter case.
  const std::string page = perl(
      "use Quillmere::Request qw(param);\n"
      "for my $n (qw(" +
      list +
      ")) {\n"
      "  my ($seen) = map { $ENV{$_} } grep { uc($_) eq uc($n) } keys %ENV;\n"
      "  print $n, ' ', $seen // 'unset', ' ', param($n) // 'undef', qq(\\n);\n"
      "}");
  EndToEndCase c = {
      .name = "POST", .files = siteWith(page), .environment = post(body), .body = body};
  c.environment.push_back("http_proxy=http://server.example:3128");
  c.environment.push_back("SERVER_NAME=server.example");
  const CgiResult result = runCase(c);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.errorOutput, "");
  const std::string header = pageResponse("");
  ASSERT_EQ(result.output.rfind(header, 0), 0u) << printable(result.output);

  std::map<std::string, std::pair<std::string, std::string>> seen;  // name -> (script, param)
  std::size_t lineStart = header.size();
  while (lineStart < result.output.size()) {
    std::size_t lineEnd = result.output.find('\n', lineStart);
    if (lineEnd == std::string::npos) lineEnd = result.output.size();
    const std::string line = result.output.substr(lineStart, lineEnd - lineStart);
    const std::size_t first = line.find(' ');
    const std::size_t second = line.rfind(' ');
    seen[line.substr(0, first)] = {line.substr(first + 1, second - first - 1),
                                   line.substr(second + 1)};
    lineStart = lineEnd + 1;
  }
  std::set<std::string> launch;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    ASSERT_EQ(seen.count(name), 1u) << printable(result.output);
    const auto& [script, param] = seen[name];
    if (script == "visitor") {
      EXPECT_EQ(param, "visitor");
    } else {
      EXPECT_EQ(param, "undef") << "the script sees " << script;
      launch.insert(name);
    }
  }
  // The program did hold the launch names, and let the others through.
  for (const std::string name : {"path", "Path", "tz", "lc_all", "perl5lib", "http_proxy",
                                 "Cgi_Http_Proxy", "BASH_FUNC_x"}) {
    EXPECT_EQ(launch.count(name), 1u) << name;
  }
  for (const std::string name : {"paths", "lc_other", "perl", "proxy_x", "who", "SERVER_NAME"}) {
    EXPECT_EQ(launch.count(name), 0u) << name;
  }
  EXPECT_EQ(seen["tz"].first, "UTC0");
  EXPECT_EQ(seen["http_proxy"].first, "http://server.example:3128");
}
