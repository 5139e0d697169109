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
#include "store/key_value_file.h"
#include "template/processing_pass.h"
#include "template/vocabulary.h"

namespace {

constexpr std::string_view kNoEntryPoint = "<p>no entry point specified</p>";
constexpr std::string_view kInvalidAlias = "<p>invalid alias</p>";
constexpr std::string_view kNoInputFile = "<p>no input file</p>";

void writeText(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The header, with a CGI Status line (and after it an Allow line when `allow` is given) before
// the blank line when `status` is given, flushed.
void writeResponseHeader(const Settings &settings, std::string_view status,
                         std::string_view allow = {}) {
  const std::string &header = settings.responseHeader;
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

void writeErrorPage(const Settings &settings, std::string_view status, std::string_view message,
                    std::string_view allow = {}) {
  writeResponseHeader(settings, status, allow);
  writeText("<html><body>");
  writeText("<h3>Quillmere</h3>\n");
  writeText(message);
  writeText("</body></html>");
  std::fflush(stdout);
}

// Whether a pass over the whole of `file` would copy it unchanged and report no change, so that the
// loop may serve the file as the page without running that pass: the file fits in one pass's output
// and holds no word a pass acts on (a SPECIAL tag is a directive and a SCRIPT tag opens a server
// script region; without either, a pass finds only text, comments and ordinary tags). False too
// when the file cannot be read whole.
bool passWouldCopy(std::FILE *file) {
  const std::int64_t size = fileSize(file);
  if (size < 0 || size > kMaxPassOutputBytes) return false;
  return fileHoldsUpcasedWord(file, kActiveWords) == false;
}

}  // namespace

PassContext passContextOf(RequestContext &request) {
  return PassContext{
      .scriptCommand = request.settings.scriptCommand,
      .defaultLanguage = request.settings.defaultLanguage,
      .directories = request.directories,
      .launch = request.launch,
  };
}

PassLoopEnd runPassLoop(PassContext &context, std::FILE *templateFile, std::FILE *page,
                        const TemporaryFileMaker &makeTemporaryFile) {
  if (passWouldCopy(templateFile)) {
    copyFile(templateFile, page);
    return PassLoopEnd::Settled;
  }
  FilePointer output = makeTemporaryFile();
  if (!output) {
    processPass(context, templateFile, page);
    return PassLoopEnd::SinglePass;
  }
  FilePointer input;  // empty while the input is the template, which the caller owns
  std::FILE *current = templateFile;
  PassLoopEnd end = PassLoopEnd::Settled;
  for (std::int32_t pass = 1;; ++pass) {
    const PassResult result = processPass(context, current, output.get());
    // A pass that cannot finish leaves the page empty. No earlier pass's output is served instead:
    // it may hold what only a later pass would have carried out, a server script region's source
    // among it.
    if (result == PassResult::Overflowed) return PassLoopEnd::Overflowed;
    if (result == PassResult::Failed) return PassLoopEnd::Failed;
    if (result == PassResult::Unchanged) break;
    if (pass == kMaxPasses) {
      end = PassLoopEnd::PassBound;
      break;
    }
    // The next pass would copy this output unchanged and report no change: this is the page.
    if (passWouldCopy(output.get())) break;
    input = std::move(output);  // closes the input before, removing its file
    current = input.get();
    output = makeTemporaryFile();
    if (!output) return PassLoopEnd::NoTemporaryFile;
  }
  copyFile(output.get(), page);
  return end;
}

void prepareRequestProcess() {
  installRequestSignals();
  openStandardDescriptors();
}

int serveRequest() {
  applyConfigurationFile("quillmere.cfg");
  RequestContext request;
  request.settings = loadSettings();
  recordStartDirectory(request.directories);
  request.launch = recordLaunchEnvironment();
  request.temporaryDirectory = recordTemporaryDirectory();
  const Settings &settings = request.settings;

  // The method as the server gave it: a parameter may assign REQUEST_METHOD.
  const RequestMethod method = requestMethod();
  const std::optional<std::string> entryPointName = readRequestParameters();
  if (!entryPointName) {
    if (method == RequestMethod::Other) {
      writeErrorPage(settings, "405 Method Not Allowed", kNoEntryPoint, "GET, HEAD, POST");
    } else {
      writeErrorPage(settings, "400 Bad Request", kNoEntryPoint);
    }
    return 1;
  }
  const std::optional<std::string> templatePath =
      lookUpAlias(settings.aliasFileName, *entryPointName);
  if (!templatePath) {
    writeErrorPage(settings, "404 Not Found", kInvalidAlias);
    return 1;
  }
  std::string_view nameToOpen = *templatePath;
  enterFileDirectory(request.directories, nameToOpen);
  FilePointer templateFile = openFileForReading(std::string(nameToOpen).c_str());
  if (!templateFile) {
    writeErrorPage(settings, "404 Not Found", kNoInputFile);
  } else {
    writeResponseHeader(settings, {});
    PassContext context = passContextOf(request);
    runPassLoop(context, templateFile.get(), stdout,
                [&request] { return createTemporaryFile(request.temporaryDirectory); });
    templateFile.reset();
  }
  std::fflush(stdout);
  return 0;
}

int runRequest() {
  prepareRequestProcess();
  return serveRequest();
}
