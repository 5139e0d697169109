// Request parameters: the request method, the query text or body, and the split into variables.
#include "driver/request_parameters.h"

#include <algorithm>
#include <limits>
#include <new>

#include "common/text.h"
#include "exec/request_body.h"
#include "store/variable_store.h"

namespace {

// True when the variable `name` exists and equals `expected` byte for byte.
bool variableIs(std::string_view name, std::string_view expected) {
  const char* value = getVariable(name);
  return value != nullptr && std::string_view(value) == expected;
}

// A body that comes with a method that reads none is read and dropped: a server that hands the
// body through the socket it reads the answer from (Apache httpd's mod_cgid) loses the answer when
// the program ends with the body unread.
void dropUnreadBody() {
  const char* contentLength = getVariable("CONTENT_LENGTH");
  std::int32_t length = 0;
  if (contentLength != nullptr && parseContentLength(contentLength, length)) {
    discardRequestBody(length);
  }
}

}  // namespace

RequestMethod requestMethod() {
  const char* value = getVariable("REQUEST_METHOD");
  if (value == nullptr || *value == '\0') return RequestMethod::Unset;
  const std::string_view method(value);
  if (method == "GET") return RequestMethod::Get;
  if (method == "HEAD") return RequestMethod::Head;
  if (method == "POST") return RequestMethod::Post;
  return RequestMethod::Other;
}

std::optional<std::string> readRequestParameters() {
  std::string entryPointName;
  // A request too large for the memory the program may have is answered as a body that cannot be
  // read: no entry point. This and the pass boundary are the only places the program catches.
  try {
    switch (requestMethod()) {
      case RequestMethod::Post:
        readBodyParameters(entryPointName);
        break;
      case RequestMethod::Get:
      case RequestMethod::Head:
        readQueryParameters(entryPointName);
        dropUnreadBody();
        break;
      case RequestMethod::Unset:
      case RequestMethod::Other:
        dropUnreadBody();
        break;
    }
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (entryPointName.empty()) return std::nullopt;
  return entryPointName;
}

void readQueryParameters(std::string& entryPointName) {
  const char* query = getVariable("QUERY_STRING");
  if (query == nullptr) return;
  applyParameterText(query, entryPointName);
}

void readBodyParameters(std::string& entryPointName) {
  if (!variableIs("REQUEST_METHOD", "POST")) return;
  const char* contentLength = getVariable("CONTENT_LENGTH");
  if (contentLength == nullptr) return;
  std::int32_t length = 0;
  if (!parseContentLength(contentLength, length)) return;
  std::string body;
  if (!readRequestBody(length, body)) return;
  applyParameterText(body, entryPointName);
}

bool parseContentLength(std::string_view text, std::int32_t& length) {
  std::size_t i = 0;
  while (i < text.size() && isWhitespace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // Accumulate in 64 bits and stop as soon as the number leaves the 32-bit range, so that any
  // number of digits reads in one pass without overflow.
  constexpr std::int64_t kLimit = std::numeric_limits<std::int32_t>::max();
  std::int64_t number = 0;
  bool tooLarge = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (tooLarge) continue;
    number = number * 10 + (text[i] - '0');
    if (number > kLimit) tooLarge = true;
  }
  if (tooLarge) return false;
  if (negative && number != 0) return false;
  length = static_cast<std::int32_t>(number);
  return true;
}

void applyParameterText(std::string_view text, std::string& entryPointName) {
  const std::string copy(textBeforeZero(text));
  const std::string_view all(copy);
  std::size_t pieceFirst = 0;
  while (true) {
    const std::size_t amp = all.find('&', pieceFirst);
    const std::size_t pieceEnd = amp == std::string_view::npos ? all.size() : amp;
    const std::string_view piece = all.substr(pieceFirst, pieceEnd - pieceFirst);
    const std::size_t equals = piece.find('=');
    const std::string_view name = piece.substr(0, equals);
    const std::string_view value =
        equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    if (!name.empty()) {
      if (entryPointName.empty()) entryPointName.assign(name);
      setVariable(name, value, VariableOrigin::Request);
    }
    if (amp == std::string_view::npos) break;
    pieceFirst = amp + 1;
  }
}
