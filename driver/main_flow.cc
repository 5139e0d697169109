// The main flow of a request.
#include "driver/main_flow.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "common/text.h"
#include "driver/request_parameters.h"
#include "driver/settings.h"
#include "exec/child_process.h"
#include "exec/directory_stack.h"
#include "exec/script_runner.h"
#include "store/key_value_file.h"
#include "template/processing_pass.h"

namespace {

constexpr std::string_view kNoEntryPoint = "<p>no entry point specified</p>";
constexpr std::string_view kInvalidAlias = "<p>invalid alias</p>";
constexpr std::string_view kNoInputFile = "<p>no input file</p>";

void writeText(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The header, with a CGI Status line (and after it an Allow line when `allow` is given) before
// the blank line when `status` is given, flushed.
void writeResponseHeader(std::string_view status, std::string_view allow = {}) {
  const std::string &header = processSettings().responseHeader;
  if (status.empty()) {
    writeText(header);
  } else {
    // The header ends in the blank line; the status line goes just before it.
    writeText(std::string_view(header).substr(0, header.size() - 1));
    writeText("Status: ");
    writeText(status);
    if (!allow.empty()) {
      writeText("\nAllow: ");
      writeText(allow);
    }
    writeText("\n\n");
  }
  std::fflush(stdout);
}

void writeErrorPage(std::string_view status, std::string_view message,
                    std::string_view allow = {}) {
  writeResponseHeader(status, allow);
  writeText("<html><body>");
  writeText("<h3>Quillmere</h3>\n");
  writeText(message);
  writeText("</body></html>");
  std::fflush(stdout);
}

// The words a pass acts on: a SPECIAL tag is a directive and a SCRIPT tag opens a server script
// region. A pass over a document that holds neither, in any letter case, finds only text, comments
// and ordinary tags: it copies the document byte for byte and reports no change.
constexpr std::string_view kActiveWords[] = {"SPECIAL", "SCRIPT"};
constexpr std::size_t kLongestActiveWord = 7;

// Whether a pass over the whole of `file` would copy it unchanged and report no change, so that the
// loop may serve the file as the page without running that pass: the file fits in one pass's output
// and holds no active word. Reads the file in pieces from its first byte and stops at the first
// active word; false too when the file cannot be read whole.
bool passWouldCopy(std::FILE *file) {
  const std::int64_t size = fileSize(file);
  if (size < 0 || size > kMaxPassOutputBytes) return false;
  constexpr std::size_t kKept = kLongestActiveWord - 1;  // bytes a word may have in the last piece
  static unsigned char buffer[kKept + (1 << 16)];
  std::rewind(file);
  std::int64_t read = 0;
  std::size_t kept = 0;
  for (;;) {
    const std::size_t got = std::fread(buffer + kept, 1, sizeof buffer - kept, file);
    if (got == 0) break;
    read += static_cast<std::int64_t>(got);
    const std::size_t held = kept + got;
    for (std::string_view word : kActiveWords) {
      if (holdsUpcasedWord(buffer, held, word)) return false;
    }
    kept = std::min(held, kKept);
    std::memmove(buffer, buffer + held - kept, kept);
  }
  const bool whole = !std::ferror(file) && read == size;
  std::clearerr(file);
  return whole;
}

}  // namespace

void runPassLoop(std::FILE *templateFile, TemporaryFileMaker makeTemporaryFile) {
  if (passWouldCopy(templateFile)) {
    copyFileToStandardOutput(templateFile);
    return;
  }
  FilePointer output = makeTemporaryFile();
  if (!output) {
    processPass(templateFile, stdout);
    return;
  }
  FilePointer input;  // empty while the input is the template, which the caller owns
  std::FILE *current = templateFile;
  for (std::int32_t pass = 1;; ++pass) {
    std::int32_t changed = processPass(current, output.get());
    // A pass that cannot finish leaves the page empty. No earlier pass's output is served instead:
    // it may hold what only a later pass would have carried out, a server script region's source
    // among it.
    if (!passOutputWhole()) return;
    if (changed == 0 || pass == kMaxPasses) break;
    // The next pass would copy this output unchanged and report no change: this is the page.
    if (passWouldCopy(output.get())) break;
    input = std::move(output);  // closes the input before, removing its file
    current = input.get();
    output = makeTemporaryFile();
    if (!output) return;
  }
  copyFileToStandardOutput(output.get());
}

int runRequest() {
  installRequestSignals();
  openStandardDescriptors();
  applyConfigurationFile("quillmere.cfg");
  loadSettings();
  recordLaunchEnvironment();
  recordTemporaryDirectory();

  // The method as the server gave it: a parameter may assign REQUEST_METHOD.
  const RequestMethod method = requestMethod();
  std::string entryPointName;
  if (readRequestParameters(entryPointName) <= 0) {
    if (method == RequestMethod::Other) {
      writeErrorPage("405 Method Not Allowed", kNoEntryPoint, "GET, HEAD, POST");
    } else {
      writeErrorPage("400 Bad Request", kNoEntryPoint);
    }
    return 1;
  }
  std::string templatePath;
  if (lookUpAlias(entryPointName, templatePath) <= 0) {
    writeErrorPage("404 Not Found", kInvalidAlias);
    return 1;
  }
  std::string_view nameToOpen = templatePath;
  enterFileDirectory(nameToOpen);
  FilePointer templateFile = openFileForReading(std::string(nameToOpen).c_str());
  if (!templateFile) {
    writeErrorPage("404 Not Found", kNoInputFile);
  } else {
    writeResponseHeader({});
    runPassLoop(templateFile.get(), createTemporaryFile);
    templateFile.reset();
  }
  std::fflush(stdout);
  popDirectory();
  return 0;
}
