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
#include "store/key_value_cache.h"
#include "store/key_value_file.h"
#include "template/processing_pass.h"
#include "template/vocabulary.h"

namespace {

constexpr std::string_view kNoEntryPoint = "<p>no entry point specified</p>";
constexpr std::string_view kInvalidAlias = "<p>invalid alias</p>";
constexpr std::string_view kNoInputFile = "<p>no input file</p>";

void writeText(std::FILE *to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
}

// The header, with a CGI Status line (and after it an Allow line when `allow` is given) before
// the blank line when `status` is given, flushed.
void writeResponseHeader(const RequestOptions &options, const Settings &settings,
                         std::string_view status, std::string_view allow = {}) {
  std::FILE *to = options.header;
  const std::string &header = settings.responseHeader;
  if (status.empty()) {
    writeText(to, header);
  } else {
    // The header ends in the blank line; the status line goes just before it.
    writeText(to, std::string_view(header).substr(0, header.size() - 1));
    writeText(to, "Status: ");
    writeText(to, status);
    if (!allow.empty()) {
      writeText(to, "\nAllow: ");
      writeText(to, allow);
    }
    writeText(to, "\n\n");
  }
  std::fflush(to);
}

void writeErrorPage(const RequestOptions &options, const Settings &settings,
                    std::string_view status, std::string_view message,
                    std::string_view allow = {}) {
  writeResponseHeader(options, settings, status, allow);
  std::FILE *to = options.body;
  writeText(to, "<html><body>");
  writeText(to, "<h3>Quillmere</h3>\n");
  writeText(to, message);
  writeText(to, "</body></html>");
  std::fflush(to);
}

// Whether a pass over the whole of `file` would copy it unchanged and report no change, so that the
// loop may serve the file as the page without running that pass: the file fits in one pass's output
// and holds no word a pass acts on (a SPECIAL tag is a directive and a SCRIPT tag opens a server
// script region; without either, a pass finds only text, comments and ordinary tags). False too
// when the file cannot be read whole.
bool passWouldCopy(std::FILE *file) {
  const std::int64_t size = fileSize(file);
  if (size < 0 || size > kMaxPassOutputBytes) return false;
  return fileHoldsUpcasedWord(file, kActiveWords, size) == false;
}

}  // namespace

PassContext passContextOf(RequestContext &request) {
  return PassContext{
      .scriptCommand = request.settings.scriptCommand,
      .defaultLanguage = request.settings.defaultLanguage,
      .directories = request.directories,
      .launch = request.launch,
      .observer = request.observer != nullptr ? &request.observer->pass : nullptr,
  };
}

namespace {

// Trace: runs one pass of the loop and tells the observer, when there is one, how it went.
PassResult observedPass(PassContext &context, std::FILE *input, std::FILE *output,
                        std::int32_t pass, const RequestObserver *observer, OutputWords *words) {
  if (observer == nullptr || observer->passEnded == nullptr) {
    return processPass(context, input, output, PassWalk::AsFound, words);
  }
  const std::int64_t inputBytes = fileSize(input);
  const std::int64_t outputBefore = fileSize(output);
  const PassResult result = processPass(context, input, output, PassWalk::AsFound, words);
  const std::int64_t outputAfter = fileSize(output);
  observer->passEnded(
      observer->pass.receiver,
      PassEndEvent{
          .pass = pass,
          .inputBytes = inputBytes,
          .outputBytes = outputBefore < 0 || outputAfter < 0 ? -1 : outputAfter - outputBefore,
          .result = result});
  return result;
}

// The pass loop itself; runPassLoop tells the observer how it ended.
PassLoopEnd loopPasses(PassContext &context, std::FILE *templateFile, std::FILE *page,
                       const TemporaryFileMaker &makeTemporaryFile, const RequestObserver *observer,
                       std::int32_t &passes) {
  if (passWouldCopy(templateFile)) {
    copyFile(templateFile, page);
    return PassLoopEnd::Settled;
  }
  FilePointer output = makeTemporaryFile();
  if (!output) {
    passes = 1;
    observedPass(context, templateFile, page, 1, observer, nullptr);
    return PassLoopEnd::SinglePass;
  }
  FilePointer input;  // empty while the input is the template, which the caller owns
  std::FILE *current = templateFile;
  PassLoopEnd end = PassLoopEnd::Settled;
  for (std::int32_t pass = 1;; ++pass) {
    passes = pass;
    OutputWords words = OutputWords::Unknown;
    const PassResult result = observedPass(context, current, output.get(), pass, observer, &words);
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
    // The output is only read from here on: sealed, no script's leftover process can change it
    // under the check or the copy. The pass has looked through every byte it wrote itself, so only
    // an output a script wrote to as well is read again for the check, where it lies.
    sealOwnFile(output.get());
    if (words == OutputWords::Unknown ? passWouldCopy(output.get()) : words == OutputWords::None) {
      break;
    }
    input = std::move(output);  // closes the input before, removing its file
    current = input.get();
    output = makeTemporaryFile();
    if (!output) return PassLoopEnd::NoTemporaryFile;
  }
  copyFile(output.get(), page);
  return end;
}

}  // namespace

PassLoopEnd runPassLoop(PassContext &context, std::FILE *templateFile, std::FILE *page,
                        const TemporaryFileMaker &makeTemporaryFile,
                        const RequestObserver *observer) {
  std::int32_t passes = 0;
  const PassLoopEnd end =
      loopPasses(context, templateFile, page, makeTemporaryFile, observer, passes);
  if (observer != nullptr && observer->loopEnded != nullptr) {
    observer->loopEnded(observer->pass.receiver, end, passes);
  }
  return end;
}

void prepareRequestProcess() {
  installRequestSignals();
  openStandardDescriptors();
}

RequestOutcome serveRequest(const RequestOptions &options) {
  if (options.keyValueFiles != nullptr) {
    applyConfigurationFile("quillmere.cfg", *options.keyValueFiles);
  } else {
    applyConfigurationFile("quillmere.cfg");
  }
  RequestContext request;
  request.observer = options.observer;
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
      writeErrorPage(options, settings, "405 Method Not Allowed", kNoEntryPoint, "GET, HEAD, POST");
    } else {
      writeErrorPage(options, settings, "400 Bad Request", kNoEntryPoint);
    }
    return {1, ResponsePage::NoEntryPoint};
  }
  const std::optional<std::string> templatePath =
      options.keyValueFiles != nullptr
          ? lookUpAlias(settings.aliasFileName, *entryPointName, *options.keyValueFiles)
          : lookUpAlias(settings.aliasFileName, *entryPointName);
  if (options.observer != nullptr && options.observer->routed != nullptr) {  // trace
    options.observer->routed(options.observer->pass.receiver, *entryPointName,
                             templatePath.value_or(std::string()));
  }
  if (!templatePath) {
    writeErrorPage(options, settings, "404 Not Found", kInvalidAlias);
    return {1, ResponsePage::InvalidAlias};
  }
  std::string_view nameToOpen = *templatePath;
  enterFileDirectory(request.directories, nameToOpen);
  FilePointer templateFile = openFileForReading(std::string(nameToOpen).c_str());
  ResponsePage page = ResponsePage::Page;
  if (!templateFile) {
    writeErrorPage(options, settings, "404 Not Found", kNoInputFile);
    page = ResponsePage::NoInputFile;
  } else {
    writeResponseHeader(options, settings, {});
    PassContext context = passContextOf(request);
    runPassLoop(
        context, templateFile.get(), options.body,
        [&request] { return createTemporaryFile(request.temporaryDirectory); }, options.observer);
    templateFile.reset();
  }
  std::fflush(options.body);
  return {0, page};
}

int serveRequest() { return serveRequest(RequestOptions{}).exitStatus; }

int runRequest() {
  prepareRequestProcess();
  return serveRequest();
}
