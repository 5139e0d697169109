// Fuzzes whole processing passes with DISPLAY, ADD and INCLUDE over a temporary site. The input is
// up to three files separated by the bytes FE FE: the template, "a.html" and "sub/b.html". Passes
// repeat, as the request's pass loop does, while they report a change. Script regions run the
// command "true", so that nothing beyond the shell itself is executed. Checks that every pass
// leaves the working directory, the directory stack and the open descriptors as it found them,
// that markup-free text is copied exactly, and that no pass writes beyond its bound.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "driver/main_flow.h"
#include "driver/settings.h"
#include "exec/directory_stack.h"
#include "exec/file_stream.h"
#include "store/variable_store.h"
#include "template/processing_pass.h"
#include "template/vocabulary.h"

namespace {

// Passes beyond these would only repeat what the first ones cover, ever more slowly.
constexpr int kMaxFuzzPasses = 4;
constexpr std::int64_t kMaxNextPassInput = 16 << 10;

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "processing pass invariant broken: %s\n", what);
  std::abort();
}

std::string siteDirectory;
std::map<std::string, std::string> baseline;  // the environment each input starts from

std::map<std::string, std::string> environmentNow() {
  std::map<std::string, std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    entries[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
  }
  return entries;
}

// The variables the site defines, with who gave each.
void setSiteVariables() {
  setVariable("SITE", "<b>site</b>", VariableOrigin::Site);
  setVariable("OUTSIDE", "<i>outside</i>", VariableOrigin::Outside);
  setVariable("LOOP", "<SPECIAL TYPE=DISPLAY NAME=LOOP>", VariableOrigin::Site);
}

void restoreEnvironment() {
  for (const auto& [name, value] : environmentNow()) {
    if (baseline.count(name) == 0) setVariable(name, "");
  }
  for (const auto& [name, value] : baseline) {
    const char* now = getVariable(name);
    if (now == nullptr || value != now) setVariable(name, value);
  }
  setSiteVariables();
}

int openDescriptors() {
  DIR* listing = opendir("/proc/self/fd");
  check(listing != nullptr, "descriptor listing");
  int count = 0;
  while (dirent* entry = readdir(listing)) count += entry->d_name[0] != '.';
  closedir(listing);
  return count - 1;  // the listing's own
}

std::string currentDirectory() {
  std::string directory;
  check(readWorkingDirectory(directory), "working directory");
  return directory;
}

std::size_t countWord(std::string_view text, std::string_view upperWord) {
  std::size_t count = 0;
  for (std::size_t i = 0; i + upperWord.size() <= text.size(); ++i) {
    count += equalsUpcased(text.substr(i, upperWord.size()), upperWord);
  }
  return count;
}

void writeSiteFile(const std::string& path, std::string_view content) {
  FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr, "site file opens");
  check(std::fwrite(content.data(), 1, content.size(), file) == content.size(), "site file");
  std::fclose(file);
}

std::string contentOf(std::FILE* file) {
  std::string bytes;
  std::rewind(file);
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
  return bytes;
}

struct RemoveSite {
  ~RemoveSite() {
    if (siteDirectory.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(siteDirectory, ignored);
  }
};
RemoveSite removeSiteAtExit;

// Sets the variable an environment entry text describes.
void restoreEntry(const std::string& entry) {
  std::size_t equals = entry.find('=');
  setenv(entry.substr(0, equals).c_str(), entry.substr(equals + 1).c_str(), 1);
}

}  // namespace

// The request every input runs in, as the main flow would hold it.
RequestContext& request() {
  static RequestContext context;
  return context;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = "/tmp/quillmere-pass-fuzz-XXXXXX";
  check(mkdtemp(pattern.data()) != nullptr, "site directory");
  siteDirectory = pattern;
  check(mkdir((siteDirectory + "/sub").c_str(), 0755) == 0, "site subdirectory");
  check(chdir(siteDirectory.c_str()) == 0, "enter site");
  siteDirectory = currentDirectory();

  // A small environment, so that ADD and DISPLAY see only what the input and this setup give.
  std::vector<std::string> keep;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (text.rfind("PATH=", 0) == 0 || text.find("SAN_OPTIONS=") != std::string_view::npos) {
      keep.emplace_back(text);
    }
  }
  clearenv();
  for (const std::string& entry : keep) restoreEntry(entry);
  setSiteVariables();
  baseline = environmentNow();

  request().settings.scriptCommand = "true";
  recordStartDirectory(request().directories);
  request().launch = recordLaunchEnvironment();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string_view parts[3];
  std::string_view rest = input;
  for (int i = 0; i < 3; ++i) {
    std::size_t cut = i < 2 ? rest.find("\xfe\xfe") : std::string_view::npos;
    parts[i] = rest.substr(0, cut);
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 2);
  }
  // Two includes in one included file double the work at every one of 32 levels; such an input
  // ends at the output bound, but only after minutes.
  if (countWord(parts[1], "INCLUDE") > 1 || countWord(parts[2], "INCLUDE") > 1) return 0;
  writeSiteFile("a.html", parts[1]);
  writeSiteFile("sub/b.html", parts[2]);

  const int descriptorsBefore = openDescriptors();
  FilePointer current = createTemporaryFile();
  check(current != nullptr, "template file");
  std::fwrite(parts[0].data(), 1, parts[0].size(), current.get());
  std::fflush(current.get());

  // The first pass walked over the whole segment list, the reference the walk as found is held to:
  // the same bytes and the same result.
  {
    FilePointer reference = createTemporaryFile();
    check(reference != nullptr, "reference output file");
    PassContext context = passContextOf(request());
    const PassResult expected =
        processPass(context, current.get(), reference.get(), PassWalk::OverSegmentList);
    restoreEnvironment();
    FilePointer output = createTemporaryFile();
    check(output != nullptr, "output file");
    const PassResult result = processPass(context, current.get(), output.get());
    restoreEnvironment();
    check(result == expected && contentOf(output.get()) == contentOf(reference.get()),
          "the walk as found differs from the walk over the segment list");
  }

  for (int pass = 1; pass <= kMaxFuzzPasses; ++pass) {
    FilePointer output = createTemporaryFile();
    check(output != nullptr, "output file");
    const std::string passInput = contentOf(current.get());
    PassContext context = passContextOf(request());
    OutputWords words = OutputWords::Unknown;
    const PassResult result =
        processPass(context, current.get(), output.get(), PassWalk::AsFound, &words);
    const bool changed = result == PassResult::Changed;
    // What the pass tells of the words in its output, where it tells, is what reading it finds.
    if (words != OutputWords::Unknown) {
      check(fileHoldsUpcasedWord(output.get(), kActiveWords) == (words == OutputWords::Some),
            "the pass told the words in its output wrong");
    }
    check(request().directories.entries.size() == 1, "directory stack not back at the bottom");
    check(currentDirectory() == siteDirectory, "working directory not restored");
    const std::int64_t written = fileSize(output.get());
    check(written >= 0 && written <= kMaxPassOutputBytes, "pass wrote beyond its bound");
    if (passInput.find('<') == std::string::npos) {
      check(result == PassResult::Unchanged, "markup-free text reported a change");
      check(contentOf(output.get()) == passInput, "markup-free text not copied exactly");
    }
    if (!changed || written > kMaxNextPassInput) break;
    current = std::move(output);
  }
  current.reset();
  check(openDescriptors() == descriptorsBefore, "a pass leaked a descriptor");
  restoreEnvironment();
  return 0;
}
