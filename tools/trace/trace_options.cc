// The tracer's command line and the CGI variables of the request it makes.
#include "tools/trace/trace_options.h"

#include <cstdio>

#include "common/text.h"

namespace {

// Turns the command line into a TraceOptions, then derives from it the request's text and its CGI
// variables. parseTraceArguments checks each value before keeping it, and traceRequestText and
// requestVariables rely on that: they join and split the kept words without looking again, so they
// belong after a parse that yielded Run. The conversion of a header's name serves both the check
// and the making of the variables.
constexpr std::string_view kFormEncoding = "application/x-www-form-urlencoded";

// `text` for a message: control bytes and bytes above 0x7E as \xNN.
std::string shown(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // Where char is signed, a byte such as 0xE9 is negative and would be widened to FFFFFFE9 when
    // formatted; as unsigned char it comes out as \xE9.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

bool isHeaderNameByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The problem with a NAME=VALUE word given to `option`, or the empty text.
std::string pairProblem(std::string_view option, std::string_view word) {
  const std::size_t equals = word.find('=');
  // Only the first "=" divides the word: "a=b=c" is the name a with the value b=c, and "a=" has an
  // empty value, but "=b" is refused.
  if (equals == std::string_view::npos || equals == 0) {
    return std::string(option) + " needs NAME=VALUE with a name, not \"" + shown(word) + "\"";
  }
  if (option == "--param" && word.find('&') != std::string_view::npos) {
    return "--param \"" + shown(word) +
           "\" holds \"&\", which would split it into two request parameters";
  }
  if (option == "--header") {
    const std::string_view name = word.substr(0, equals);
    for (const char c : name) {
      if (!isHeaderNameByte(c)) {
        return "--header name \"" + shown(name) + "\" may hold only letters, digits, - and _";
      }
    }
    // Compared after conversion, so content-length and Content_Length are refused as well.
    if (headerVariable(name) == "CONTENT_LENGTH") {
      return "--header Content-Length cannot be given: the length is the request body's";
    }
  }
  return {};
}

}  // namespace

// When the result is Invalid, `options` may already hold the values of earlier words; entryPoint
// is set only just before Run.
TraceArguments parseTraceArguments(const std::vector<std::string>& words, TraceOptions& options,
                                   std::string& error) {
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    // A lone "-" and an empty word count as positional, the empty one to be refused as an entry
    // point below. After "--" even a word that begins with "-" does.
    if (optionsEnded || word.empty() || word[0] != '-' || word == "-") {
      positional.push_back(word);
      continue;
    }
    if (word == "--") {
      optionsEnded = true;
    } else if (word == "--help" || word == "-h") {
      return TraceArguments::Help;
    } else if (word == "--post") {
      options.post = true;
    } else if (word == "--param" || word == "--header" || word == "-o" || word == "--format") {
      if (i + 1 == words.size()) {
        error = word + " needs a value";
        return TraceArguments::Invalid;
      }
      // The next word is taken whatever it looks like: "-o --post" names a file "--post" and
      // leaves the request a GET.
      const std::string& value = words[++i];
      if (word == "-o") {
        if (value.empty()) {
          error = "-o needs a file name, or - for standard output";
          return TraceArguments::Invalid;
        }
        options.pageFile = value;
      } else if (word == "--format") {
        if (value == "text") {
          options.format = TraceFormat::Text;
        } else if (value == "json") {
          options.format = TraceFormat::Json;
        } else {
          error = "--format is text or json, not \"" + shown(value) + "\"";
          return TraceArguments::Invalid;
        }
      } else {
        error = pairProblem(word, value);
        if (!error.empty()) return TraceArguments::Invalid;
        (word == "--param" ? options.parameters : options.headers).push_back(value);
      }
    } else {
      error = "unknown option \"" + shown(word) + "\"";
      return TraceArguments::Invalid;
    }
  }
  // Counted after the loop, so options may stand on either side of the entry point.
  if (positional.size() != 1) {
    error = positional.empty() ? "no entry point given"
                               : "one entry point only, not also \"" + shown(positional[1]) + "\"";
    return TraceArguments::Invalid;
  }
  const std::string& entry = positional.front();
  // The entry point opens the request text, where "&" would end it early and "=" would make it
  // look like a parameter.
  if (entry.empty() || entry.find_first_of("&=") != std::string::npos) {
    error = "the entry point \"" + shown(entry) + "\" must be a name without \"&\" or \"=\"";
    return TraceArguments::Invalid;
  }
  options.entryPoint = entry;
  return TraceArguments::Run;
}

std::string traceRequestText(const TraceOptions& options) {
  std::string text = options.entryPoint;
  // Joined as given, with no percent-encoding: entry home with parameters a=1 and b=2 gives
  // home&a=1&b=2.
  for (const std::string& parameter : options.parameters) text.append("&").append(parameter);
  return text;
}

std::string headerVariable(std::string_view name) {
  std::string variable(name);
  upcaseInPlace(variable);
  for (char& c : variable) {
    if (c == '-') c = '_';
  }
  // CGI passes these two without the HTTP_ prefix.
  if (variable == "CONTENT_TYPE" || variable == "CONTENT_LENGTH") return variable;
  return "HTTP_" + variable;
}

std::vector<std::pair<std::string, std::string>> requestVariables(const TraceOptions& options) {
  std::vector<std::pair<std::string, std::string>> variables;
  const std::string text = traceRequestText(options);
  if (options.post) {
    variables.emplace_back("REQUEST_METHOD", "POST");
    // Must be the byte count of the body, which main builds with the same traceRequestText: 8 for
    // home&a=1.
    variables.emplace_back("CONTENT_LENGTH", std::to_string(text.size()));
    variables.emplace_back("CONTENT_TYPE", kFormEncoding);
    variables.emplace_back("QUERY_STRING", "");
  } else {
    variables.emplace_back("REQUEST_METHOD", "GET");
    variables.emplace_back("QUERY_STRING", text);
    variables.emplace_back("CONTENT_LENGTH", "");
  }
  // Headers follow the fixed variables, so a Content-Type given with --post is listed twice, the
  // given one last.
  for (const std::string& header : options.headers) {
    const std::size_t equals = header.find('=');
    variables.emplace_back(headerVariable(header.substr(0, equals)), header.substr(equals + 1));
  }
  return variables;
}
