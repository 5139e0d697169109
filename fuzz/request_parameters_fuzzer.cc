// Fuzzes the intake of request parameters: a GET query through QUERY_STRING, or a POST body
// through a pipe on standard input with a CONTENT_LENGTH chosen from the input. Checks the entry
// point and every variable against a separate model of the split, and reads CONTENT_LENGTH texts
// against a model of the number rule.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "driver/request_parameters.h"
#include "store/variable_store.h"

namespace {

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "request parameter invariant broken: %s\n", what);
  std::abort();
}

std::string upcased(std::string_view text) {
  std::string copy(text);
  upcaseInPlace(copy);
  return copy;
}

// The model: pieces split at "&", each at its first "=", empty names skipped, up to the first zero.
struct Model {
  std::string entryPoint;
  std::vector<std::string> names;                  // every name assigned, in order
  std::map<std::string, std::string> finalValues;  // upper-cased name -> last value
};

Model modelOf(std::string_view text) {
  Model model;
  text = text.substr(0, text.find('\0'));
  std::size_t first = 0;
  while (true) {
    std::size_t amp = text.find('&', first);
    std::string_view piece = text.substr(first, amp == std::string_view::npos ? amp : amp - first);
    std::size_t equals = piece.find('=');
    std::string_view name = piece.substr(0, equals);
    std::string_view value =
        equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1);
    if (!name.empty()) {
      if (model.entryPoint.empty()) model.entryPoint = name;
      model.names.emplace_back(name);
      model.finalValues[upcased(name)] = value;
    }
    if (amp == std::string_view::npos) break;
    first = amp + 1;
  }
  return model;
}

// The model of CONTENT_LENGTH: blanks, one sign, digits; negative or beyond 32 bits reads nothing.
std::optional<std::int32_t> lengthModel(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && isWhitespace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = i < text.size() && text[i] == '-';
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  std::size_t digitsFirst = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  std::string_view digits = text.substr(digitsFirst, i - digitsFirst);
  while (!digits.empty() && digits.front() == '0') digits.remove_prefix(1);
  if (digits.size() > 10 || (digits.size() == 10 && digits > "2147483647")) return std::nullopt;
  std::int64_t number = 0;
  for (char c : digits) number = number * 10 + (c - '0');
  if (negative && number != 0) return std::nullopt;
  return static_cast<std::int32_t>(number);
}

// Names the fuzzer's own process must keep: what the sanitizers and the loader read.
bool keptName(std::string_view name) {
  std::string upper = upcased(name);
  return upper == "PATH" || upper.find("SAN_OPTIONS") != std::string::npos ||
         upper.rfind("LD_", 0) == 0;
}

void checkVariables(const Model& model) {
  for (const auto& [upperName, value] : model.finalValues) {
    if (keptName(upperName)) continue;
    const char* found = getVariable(upperName);
    if (value.empty()) {
      check(found == nullptr, "empty value did not remove the variable");
    } else {
      check(found != nullptr && value == found, "variable holds another value");
      check(variableOrigin(upperName) == VariableOrigin::Request, "parameter not from the request");
    }
  }
}

void removeVariables(const Model& model) {
  for (const std::string& name : model.names) setVariable(name, "");
}

void feedStandardInput(std::string_view body) {
  int pipeFds[2];
  check(pipe(pipeFds) == 0, "pipe");
  std::size_t done = 0;
  while (done < body.size()) {
    ssize_t n = write(pipeFds[1], body.data() + done, body.size() - done);
    check(n > 0, "pipe write");
    done += static_cast<std::size_t>(n);
  }
  close(pipeFds[1]);
  check(dup2(pipeFds[0], 0) == 0, "dup2");
  close(pipeFds[0]);
}

// Sets the variable an environment entry text describes.
void restoreEntry(const std::string& entry) {
  std::size_t equals = entry.find('=');
  setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Keep the environment small so that every check below sees only what the input assigned.
  std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
  std::vector<std::string> keep;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (keptName(text.substr(0, text.find('=')))) keep.emplace_back(text);
  }
  clearenv();
  for (std::string& entry : keep) restoreEntry(entry);
  return 0;
}

// First byte: 0 to 2 choose GET, POST with an exact length, POST with a length one beyond the
// body; 3 reads the rest as a CONTENT_LENGTH text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1 || size > 60000) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const Model model = modelOf(text);
  std::string entryPointName = "stale";
  switch (data[0] % 4) {
    case 0: {
      setenv("REQUEST_METHOD", "GET", 1);
      std::string query(text.substr(0, text.find('\0')));
      setenv("QUERY_STRING", query.c_str(), 1);
      const std::optional<std::string> named = readRequestParameters();
      entryPointName = named.value_or("");
      check(entryPointName == model.entryPoint, "GET entry point");
      check(named.has_value() == !model.entryPoint.empty(), "GET names an entry point");
      checkVariables(model);
      break;
    }
    case 1:
    case 2: {
      bool shortBody = data[0] % 4 == 2;
      setenv("REQUEST_METHOD", "POST", 1);
      setenv("CONTENT_LENGTH", std::to_string(text.size() + (shortBody ? 1 : 0)).c_str(), 1);
      unsetenv("QUERY_STRING");
      feedStandardInput(text);
      entryPointName = readRequestParameters().value_or("");
      if (shortBody) {
        check(entryPointName.empty(), "short body was used");
      } else {
        check(entryPointName == model.entryPoint, "POST entry point");
        checkVariables(model);
      }
      break;
    }
    case 3: {
      std::int32_t length = -7;
      bool read = parseContentLength(text, length);
      std::optional<std::int32_t> expected = lengthModel(text);
      check(read == expected.has_value(), "CONTENT_LENGTH accepted or refused wrongly");
      check(read ? length == *expected : length == -7, "CONTENT_LENGTH value");
      return 0;
    }
  }
  removeVariables(model);
  for (const char* name : {"REQUEST_METHOD", "QUERY_STRING", "CONTENT_LENGTH"}) unsetenv(name);
  return 0;
}
