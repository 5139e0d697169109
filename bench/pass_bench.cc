// Throughput of whole processing passes and of the pass loop on generated pages: the typical 10 KB
// page (twenty insertions, two includes of 1 KB parts) and 10 MB pages with one insertion every
// 100 or so bytes, over typical markup and over tag-dense markup. "First" is the pass that carries
// the directives out, "Last" a plain pass over its output, which finds nothing to do, "Loop" the
// whole pass loop with the final copy of the page (to /dev/null), and "LoopOverOutput" the loop
// over the first pass's output, which it serves without a pass: what the loop's last step costs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <utility>

#include "driver/main_flow.h"
#include "exec/file_stream.h"
#include "store/variable_store.h"
#include "template/processing_pass.h"

namespace {

// The request the benchmarks run their passes in: the default settings, the working directory.
PassContext& passContext() {
  static RequestContext request = [] {
    RequestContext made;
    recordStartDirectory(made.directories);
    return made;
  }();
  static PassContext context = passContextOf(request);
  return context;
}

constexpr std::int32_t kKilobyte = 1 << 10;
constexpr std::int32_t kMegabyte = 1 << 20;
constexpr std::int32_t kVariables = 20;

const char* const kWords[] = {"the",  "page", "shows", "a",       "list",  "of",    "orders",
                              "for",  "each", "user",  "account", "with",  "price", "and",
                              "date", "in",   "one",   "table",   "today", "more"};

const char* const kTags[] = {
    "<a href=\"/orders/list.html\" class=\"nav\">",
    "<td class=num>",
    "</td>",
    "<img src=\"/img/logo.png\" alt=\"logo\" width=120>",
    "<div id=main class=\"content wide\">",
    "<p>",
    "</p>",
    "<span style=\"color: red\">",
    "<input type=text name=user value=\"\">",
    "<li class=item>",
    "<tr valign=top>",
    "<!-- order row -->",
    "<br>",
    "<option value=3 selected>",
    "<td align=right nowrap>",
};

const char* const kDensePieces[] = {"<b>xy", "<br>x", "</i>x", "<p a>", "<i>ab"};

enum class Markup { Typical, TagDense };

// `size` bytes of markup without a directive; no tag straddles the end.
void appendMarkup(std::string& out, std::int32_t size, Markup markup, std::mt19937& random) {
  const std::size_t end = out.size() + static_cast<std::size_t>(size);
  for (;;) {
    std::string piece;
    if (markup == Markup::TagDense) {
      piece = kDensePieces[random() % std::size(kDensePieces)];
    } else {
      const std::size_t gap = 30 + random() % 31;
      piece = kTags[random() % std::size(kTags)];
      while (piece.size() < gap) {
        piece += kWords[random() % std::size(kWords)];
        piece += (random() % 12 == 0) ? '\n' : ' ';
      }
    }
    if (out.size() + piece.size() > end) break;
    out += piece;
  }
  out.append(end - out.size(), 'x');
}

std::string variableName(std::int32_t i) {
  std::string name = "V00";
  name[1] = static_cast<char>('0' + (i + 1) / 10);
  name[2] = static_cast<char>('0' + (i + 1) % 10);
  return name;
}

std::string displayOf(std::int32_t i) {
  return "<SPECIAL TYPE=DISPLAY NAME=" + variableName(i % kVariables) + ">";
}

// The typical page: header include, twenty insertions in 8 KB of markup, footer include.
std::string typicalPage() {
  std::mt19937 random(7);
  std::string page = "<SPECIAL TYPE=INCLUDE NAME=parts/header.html>";
  const std::int32_t piece = (10 * kKilobyte - 2 * kKilobyte) / (kVariables + 1);
  for (std::int32_t i = 0; i < kVariables; ++i) {
    appendMarkup(page, piece, Markup::Typical, random);
    page += displayOf(i);
  }
  appendMarkup(page, piece, Markup::Typical, random);
  return page + "<SPECIAL TYPE=INCLUDE NAME=parts/footer.html>";
}

// `megabytes` MB of markup with 10,000 insertions per MB.
std::string insertionPage(std::int32_t megabytes, Markup markup) {
  std::mt19937 random(11);
  const std::int32_t count = megabytes * 10000;
  const std::int32_t piece = megabytes * kMegabyte / count;
  std::string page;
  page.reserve(static_cast<std::size_t>(megabytes) * kMegabyte + 64);
  for (std::int32_t i = 0; i < count; ++i) {
    const std::string tag = displayOf(i);
    appendMarkup(page, piece - static_cast<std::int32_t>(tag.size()), markup, random);
    page += tag;
  }
  return page;
}

// The site the passes run in: a temporary directory with the two parts, made once, and the twenty
// site variables. Left in place until the process ends.
void prepareSite() {
  static bool prepared = false;
  if (prepared) return;
  prepared = true;
  char pattern[] = "/tmp/quillmere-pass-bench-XXXXXX";
  const char* directory = mkdtemp(pattern);
  if (directory == nullptr) std::abort();
  static std::string siteDirectory = directory;
  std::filesystem::create_directory(siteDirectory + "/parts");
  std::mt19937 random(3);
  for (const char* part : {"/parts/header.html", "/parts/footer.html"}) {
    std::string text;
    appendMarkup(text, kKilobyte, Markup::Typical, random);
    FilePointer file(std::fopen((siteDirectory + part).c_str(), "wb"));
    std::fwrite(text.data(), 1, text.size(), file.get());
  }
  if (chdir(directory) != 0) std::abort();
  std::atexit([] { std::filesystem::remove_all(siteDirectory); });
  for (std::int32_t i = 0; i < kVariables; ++i) {
    setVariable(variableName(i), "<b>today and in</b> the list of " + variableName(i),
                VariableOrigin::Site);
  }
}

FilePointer fileHolding(const std::string& bytes) {
  FilePointer file = createTemporaryFile();
  std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  std::fflush(file.get());
  return file;
}

std::string contentOf(std::FILE* file) {
  std::unique_ptr<unsigned char[]> bytes;
  std::int64_t length = readWholeFile(file, bytes, std::int64_t{1} << 30);
  return length <= 0 ? std::string() : std::string(reinterpret_cast<char*>(bytes.get()), length);
}

enum class Page { Typical10KB, Insertions10MB, DenseInsertions10MB };

// The page and its output after the first pass, made once each.
const std::pair<std::string, std::string>& pageOf(Page page) {
  static std::map<Page, std::pair<std::string, std::string>> made;
  auto found = made.find(page);
  if (found != made.end()) return found->second;
  prepareSite();
  std::string text;
  switch (page) {
    case Page::Typical10KB:
      text = typicalPage();
      break;
    case Page::Insertions10MB:
      text = insertionPage(10, Markup::Typical);
      break;
    case Page::DenseInsertions10MB:
      text = insertionPage(10, Markup::TagDense);
      break;
  }
  FilePointer input = fileHolding(text);
  FilePointer output = createTemporaryFile();
  processPass(passContext(), input.get(), output.get());
  std::string processed = contentOf(output.get());
  return made.emplace(page, std::make_pair(std::move(text), std::move(processed))).first->second;
}

// One pass per iteration over the page (`last` false) or over its first pass's output, as the loop
// runs it.
void onePass(benchmark::State& state, Page page, bool last) {
  const auto& [text, processed] = pageOf(page);
  const std::string& document = last ? processed : text;
  FilePointer input = fileHolding(document);
  FilePointer output = createTemporaryFile();
  PassResult result = PassResult::Failed;
  for (auto _ : state) {
    std::rewind(output.get());
    if (ftruncate(fileno(output.get()), 0) != 0) std::abort();
    // As the pass loop runs it: looking through its output for what a further pass acts on.
    OutputWords words = OutputWords::Unknown;
    result = processPass(passContext(), input.get(), output.get(), PassWalk::AsFound, &words);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(words);
  }
  if (result != (last ? PassResult::Unchanged : PassResult::Changed)) {
    state.SkipWithError("the pass did not do what it should");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(document.size()));
  state.counters["input_bytes"] = static_cast<double>(document.size());
}

// The whole pass loop per iteration, the page copied to /dev/null.
// Over the page (`last` false), or over its first pass's output, which the loop serves as it
// stands: the cost of the loop's last pass.
void passLoop(benchmark::State& state, Page page, bool last) {
  const auto& [text, processed] = pageOf(page);
  const std::string& document = last ? processed : text;
  FilePointer input = fileHolding(document);
  FilePointer sink(std::fopen("/dev/null", "wb"));
  for (auto _ : state) {
    runPassLoop(passContext(), input.get(), sink.get(), [] { return createTemporaryFile(); });
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(document.size()));
  state.counters["page_bytes"] = static_cast<double>(processed.size());
}

const bool kRegistered = [] {
  const std::pair<const char*, Page> pages[] = {{"Typical10KB", Page::Typical10KB},
                                                {"Insertions10MB", Page::Insertions10MB},
                                                {"DenseInsertions10MB", Page::DenseInsertions10MB}};
  for (const auto& [name, page] : pages) {
    const benchmark::TimeUnit unit =
        page == Page::Typical10KB ? benchmark::kMicrosecond : benchmark::kMillisecond;
    benchmark::RegisterBenchmark((std::string("Pass/First/") + name).c_str(), onePass, page, false)
        ->Unit(unit);
    benchmark::RegisterBenchmark((std::string("Pass/Last/") + name).c_str(), onePass, page, true)
        ->Unit(unit);
    benchmark::RegisterBenchmark((std::string("Pass/Loop/") + name).c_str(), passLoop, page, false)
        ->Unit(unit);
    benchmark::RegisterBenchmark((std::string("Pass/LoopOverOutput/") + name).c_str(), passLoop,
                                 page, true)
        ->Unit(unit);
  }
  return true;
}();

}  // namespace
