// Parsing quillmere-fcgi's command line, and choosing a site by SCRIPT_FILENAME.
#include "tools/fcgi/responder_options.h"

#include <charconv>
#include <climits>

// Turns the command line into a ResponderOptions and picks the site for a request. Parsing goes
// word by word: a word is split at "=", the flags are dealt with, then a value is taken from the
// same word or the next, checked and stored. Rules that join several options wait until all words
// are read, so --allow may follow the --listen that needs it. The first problem ends parsing, with
// `options` perhaps partly filled. chooseSite compares text only and does not touch the file
// system.
const char* const kResponderUsage =
    "usage: quillmere-fcgi --site DIR [--site DIR ...] [options]\n"
    "\n"
    "A FastCGI responder: serves the Quillmere CGI program's requests from a pool of worker\n"
    "processes. Each request sees what the CGI program sees when a web server starts it: the\n"
    "FastCGI parameters as its environment (on top of this program's own), the request body on\n"
    "its standard input and the site directory as its working directory.\n"
    "\n"
    "  --site DIR           the site directory (quillmere.cfg, the alias file, the templates);\n"
    "                       required. Given several times, a request is served by the site whose\n"
    "                       directory holds its SCRIPT_FILENAME, and by none other\n"
    "  --isolate            serve each request in a child process of its own, forked from the\n"
    "                       worker (default: in the worker's own process, one request after\n"
    "                       another, the worker put back after each and replaced when it\n"
    "                       cannot be)\n"
    "  --listen unix:PATH   listen on a unix socket made at PATH (default: the socket handed over\n"
    "                       as descriptor 0, or by systemd as LISTEN_FDS)\n"
    "  --listen HOST:PORT   listen on TCP; needs --allow\n"
    "  --allow ADDR         a peer address that may connect over TCP; several allowed (default:\n"
    "                       none; a handed-over TCP socket also takes FCGI_WEB_SERVER_ADDRS)\n"
    "  --socket-mode MODE   the permissions of the unix socket, in octal (default 0660)\n"
    "  --workers N          worker processes (default: the number of cores)\n"
    "  --max-requests N     requests a worker serves before it is replaced (default 10000)\n"
    "  --request-timeout S  a request still running S seconds after it began is stopped (its\n"
    "                       script told to end with SIGTERM, killed a second later) and its\n"
    "                       connection closed; a worker that served it in its process is\n"
    "                       replaced (default 60)\n"
    "  --idle-timeout S     a connection that begins no request for S seconds is closed, and one\n"
    "                       idle for 25 ms while another has waited 25 ms to be accepted\n"
    "                       (default 10)\n"
    "  --help               this text\n"
    "  --version            the version\n"
    "\n"
    "SIGTERM stops accepting, lets the requests in flight finish (up to the request timeout) and\n"
    "exits. Exit status: 0 after SIGTERM, 2 when it could not start.\n";

namespace {

// The whole text must be the number: from_chars stops at the first character that is no digit of
// the base, so "5s" leaves `end` short of the text's end and fails. Empty text and numbers too big
// for a long fail through `problem`. `value` is written only on success.
bool parseNumber(std::string_view text, long low, long high, int base, long& value) {
  long parsed = 0;
  const auto [end, problem] = std::from_chars(text.data(), text.data() + text.size(), parsed, base);
  if (problem != std::errc() || end != text.data() + text.size()) return false;
  if (parsed < low || parsed > high) return false;
  value = parsed;
  return true;
}

// Whatever does not begin with "unix:" counts as TCP; substr stops at the end of a shorter text.
bool isTcpAddress(std::string_view listen) { return listen.substr(0, 5) != "unix:"; }

}  // namespace

ResponderArguments parseResponderArguments(const std::vector<std::string>& words,
                                           ResponderOptions& options, std::string& error) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string name = words[i];
    std::string value;
    bool hasValue = false;
    const std::size_t equals = name.find('=');
    // Only the first "=" splits, so a value may hold more of them: "--site=/a=b" gives "/a=b". A
    // word without the leading "--" stays whole.
    if (name.rfind("--", 0) == 0 && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
      hasValue = true;
    }
    // Help and version return at once, so they work without --site, but a bad word before them is
    // reported first.
    if (name == "--help") return ResponderArguments::Help;
    if (name == "--version") return ResponderArguments::Version;
    if (name == "--isolate") {
      options.isolate = true;
      continue;
    }
    static const char* const kValued[] = {"--site",         "--listen",       "--allow",
                                          "--workers",      "--max-requests", "--request-timeout",
                                          "--idle-timeout", "--socket-mode"};
    bool valued = false;
    for (const char* known : kValued) valued = valued || name == known;
    // Checked before a value is looked for, so an unknown last word is called unknown rather than
    // short of a value.
    if (!valued) {
      error = "unknown option \"" + words[i] + "\"";
      return ResponderArguments::Invalid;
    }
    if (!hasValue) {
      if (i + 1 == words.size()) {
        error = name + " needs a value";
        return ResponderArguments::Invalid;
      }
      // Moving `i` on here keeps the loop from reading the value as an option.
      value = words[++i];
    }
    long number = 0;
    if (name == "--site") {
      // "--site=" gets this far with an empty value, because the "=" already counts as giving one.
      if (value.empty()) {
        error = "--site needs a directory";
        return ResponderArguments::Invalid;
      }
      options.sites.push_back(value);
    } else if (name == "--listen") {
      // The last colon is the one that counts, so a host may hold colons itself. Only the shape is
      // checked here: "nowhere" and "unix:" are refused, the second for having nothing after its
      // colon.
      const std::size_t colon = value.rfind(':');
      if (value.empty() || colon == std::string::npos || colon + 1 == value.size()) {
        error = "--listen takes unix:PATH or HOST:PORT, not \"" + value + "\"";
        return ResponderArguments::Invalid;
      }
      options.listen.push_back(value);
    } else if (name == "--allow") {
      options.allow.push_back(value);
    } else if (name == "--socket-mode") {
      // Read in base 8 with or without a leading zero: "0660" and "660" both give 432. "0990"
      // fails at its first 9.
      if (!parseNumber(value, 0, 0777, 8, number)) {
        error = "--socket-mode takes an octal mode such as 0660, not \"" + value + "\"";
        return ResponderArguments::Invalid;
      }
      options.socketMode = static_cast<int>(number);
    } else {
      // The limits of 1024 and 86400 keep the casts to int below within range; maxRequests is a
      // long and needs no such limit. Zero is refused, so a worker count of 0 still means that
      // none was given.
      const long high = name == "--max-requests" ? LONG_MAX : name == "--workers" ? 1024 : 86400;
      if (!parseNumber(value, 1, high, 10, number)) {
        error = name + " takes a whole number from 1 to " + std::to_string(high) + ", not \"" +
                value + "\"";
        return ResponderArguments::Invalid;
      }
      if (name == "--workers") options.workers = static_cast<int>(number);
      if (name == "--max-requests") options.maxRequests = number;
      if (name == "--request-timeout") options.requestTimeoutSeconds = static_cast<int>(number);
      if (name == "--idle-timeout") options.idleTimeoutSeconds = static_cast<int>(number);
    }
  }
  if (options.sites.empty()) {
    error = "no --site given: name the site directory";
    return ResponderArguments::Invalid;
  }
  // Covers only the sockets named by --listen. Whether a handed-over socket is TCP is known only
  // once it is opened, so runResponder checks that.
  for (const std::string& listen : options.listen) {
    if (isTcpAddress(listen) && options.allow.empty()) {
      error = "--listen " + listen + " needs --allow with the addresses that may connect";
      return ResponderArguments::Invalid;
    }
  }
  return ResponderArguments::Run;
}

int chooseSite(const std::vector<std::string>& sites, std::string_view scriptFileName) {
  if (sites.size() == 1) return 0;
  if (scriptFileName.empty() || scriptFileName[0] != '/') return -1;
  for (std::size_t at = 0; at < scriptFileName.size();) {
    const std::size_t slash = scriptFileName.find('/', at);
    const std::size_t end = slash == std::string_view::npos ? scriptFileName.size() : slash;
    const std::string_view component = scriptFileName.substr(at, end - at);
    // The match below is by text, so "/srv/a/../b/x" would count as inside "/srv/a" while naming a
    // file under "/srv/b".
    if (component == "." || component == "..") return -1;
    at = end + 1;
  }
  int chosen = -1;
  for (std::size_t i = 0; i < sites.size(); ++i) {
    const std::string& site = sites[i];
    // The size test asks for at least one character after the slash, so "/srv/a/" is not inside
    // "/srv/a", and it also keeps the index below within the name. The slash test keeps
    // "/srv/ab/x" out of "/srv/a".
    const bool inside = scriptFileName.size() > site.size() + 1 &&
                        scriptFileName.substr(0, site.size()) == site &&
                        scriptFileName[site.size()] == '/';
    // A strictly longer directory wins, so of two equal ones the first stays. Testing `chosen`
    // first keeps -1 from being used as an index.
    if (inside && (chosen < 0 || site.size() > sites[static_cast<std::size_t>(chosen)].size())) {
      chosen = static_cast<int>(i);
    }
  }
  return chosen;
}
