// Throughput and segment-list memory of the lexing stage (tokenizing, then classifying, which
// parses every tag) on generated documents: plain text, typical markup and tag-dense markup.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "template/script_classifier.h"
#include "template/segment.h"
#include "template/tokenizer.h"

namespace {

// Documents come out of a cache that generates each from a fixed seed on first use, so both
// benchmarks of one kind and size read the same bytes. The timed loops build a new segment list on
// every iteration, and the list left by the last iteration supplies the memory counters.
// Registration happens in the initializer of a namespace-scope constant, which pairs every
// document kind with both benchmarks and both sizes.
enum class DocumentKind { PlainText, TypicalHtml, TagDense };

constexpr std::int32_t kMegabyte = 1 << 20;

const char* const kWords[] = {"the",  "page", "shows", "a",       "list",   "of",    "orders",
                              "for",  "each", "user",  "account", "with",   "price", "and",
                              "date", "in",   "one",   "table",   "today,", "more."};

// Appends a whole word and one separator, a line break about once in twelve, so callers that need
// an exact length must cut the overshoot themselves.
void appendWord(std::string& out, std::mt19937& random) {
  out += kWords[random() % std::size(kWords)];
  out += (random() % 12 == 0) ? '\n' : ' ';
}

// Words and line breaks without a single '<'.
std::string plainText(std::int32_t size) {
  // The standard fixes the sequence mt19937 gives for a seed, so the same document is built on
  // every run.
  std::mt19937 random(1);
  std::string out;
  while (static_cast<std::int32_t>(out.size()) < size) appendWord(out, random);
  out.resize(static_cast<std::size_t>(size));
  return out;
}

// A tag every 30 to 60 bytes, most of them with attributes, some closing tags and a few comments.
std::string typicalHtml(std::int32_t size) {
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
      "<SPECIAL TYPE=DISPLAY NAME=USER>",
      "<br>",
      "<option value=3 selected>",
      "<td align=right nowrap>",
  };
  std::mt19937 random(2);
  std::string out;
  while (static_cast<std::int32_t>(out.size()) < size) {
    const std::size_t start = out.size();
    // Distance from this tag's first byte to the next tag's, 30 to 60: "<p>" with a gap of 30 is
    // followed by 27 bytes of text.
    const std::size_t gap = 30 + random() % 31;
    out += kTags[random() % std::size(kTags)];
    // Text up to the next tag; a tag longer than the gap is followed by the next one directly.
    if (out.size() - start < gap) {
      while (out.size() - start < gap) appendWord(out, random);
      // Drops what the last word ran over, so that the next tag starts exactly at the gap.
      out.resize(start + gap);
    }
  }
  // The cut can fall inside a tag, so the document may end in an unfinished one.
  out.resize(static_cast<std::size_t>(size));
  return out;
}

// A tag every 5 bytes.
std::string tagDense(std::int32_t size) {
  // Every piece is exactly five bytes and starts with '<', which keeps the tag spacing constant
  // whichever is drawn.
  const char* const kPieces[] = {"<b>xy", "<br>x", "</i>x", "<p a>", "<i>ab"};
  std::mt19937 random(3);
  std::string out;
  while (static_cast<std::int32_t>(out.size()) < size)
    out += kPieces[random() % std::size(kPieces)];
  // For 1 MB, 209,716 pieces make 1,048,580 bytes; cutting four leaves a lone '<' at the end.
  out.resize(static_cast<std::size_t>(size));
  return out;
}

// Each document is made once and kept for every run that uses it.
const DocumentBuffer& documentOf(DocumentKind kind, std::int32_t size) {
  // Map elements stay where they are when others are inserted, so a returned reference remains
  // valid while later documents are added.
  static std::map<std::pair<DocumentKind, std::int32_t>, DocumentBuffer> made;
  auto found = made.find({kind, size});
  if (found != made.end()) return found->second;
  std::string text;
  switch (kind) {
    case DocumentKind::PlainText:
      text = plainText(size);
      break;
    case DocumentKind::TypicalHtml:
      text = typicalHtml(size);
      break;
    case DocumentKind::TagDense:
      text = tagDense(size);
      break;
  }
  return made.emplace(std::make_pair(kind, size), makeDocument(text)).first->second;
}

// Bytes of the room a vector holds, per document byte.
template <typename Record>
double bytesPerByte(const std::vector<Record>& records, std::int32_t length) {
  // Capacity rather than size, so spare room left by vector growth counts too.
  return static_cast<double>(records.capacity() * sizeof(Record)) / length;
}

void setCounters(benchmark::State& state, const SegmentList& list, std::int32_t length) {
  // The product needs 64 bits: 205 iterations over 10 MB already exceed a signed 32-bit integer.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * length);
  const double segmentBytes = bytesPerByte(list.segments, length);
  const double attributeBytes = bytesPerByte(list.attributes, length);
  state.counters["list_bytes_per_byte"] = segmentBytes + attributeBytes;
  state.counters["segment_bytes_per_byte"] = segmentBytes;
  state.counters["attribute_bytes_per_byte"] = attributeBytes;
  state.counters["segments"] = static_cast<double>(list.segments.size());
  state.counters["attributes"] = static_cast<double>(list.attributes.size());
}

void tokenizeOnly(benchmark::State& state, DocumentKind kind, std::int32_t size) {
  const DocumentBuffer& document = documentOf(kind, size);
  // Declared outside the loop so that the last list outlives it for setCounters, which needs at
  // least one iteration to have run.
  std::unique_ptr<SegmentList> list;
  for (auto _ : state) {
    // Replacing the list also frees the previous iteration's, so that release is part of the
    // measured time.
    list = tokenizeDocument(&document);
    benchmark::DoNotOptimize(list->segments.data());
  }
  setCounters(state, *list, document.length);
}

void tokenizeAndClassify(benchmark::State& state, DocumentKind kind, std::int32_t size) {
  const DocumentBuffer& document = documentOf(kind, size);
  std::unique_ptr<SegmentList> list;
  for (auto _ : state) {
    // Tokenized afresh so that classification never starts from a list it has already worked on;
    // its cost is the difference from the Tokenize run of the same document.
    list = tokenizeDocument(&document);
    classifyScripts(&document, list.get(), "PERL");
    benchmark::DoNotOptimize(list->attributes.data());
  }
  setCounters(state, *list, document.length);
}

// Only the initializer's side effect matters: it registers the runs while static objects are set
// up.
const bool kRegistered = [] {
  const std::pair<const char*, DocumentKind> kinds[] = {{"PlainText", DocumentKind::PlainText},
                                                        {"TypicalHtml", DocumentKind::TypicalHtml},
                                                        {"TagDense", DocumentKind::TagDense}};
  for (const auto& [kindName, kind] : kinds) {
    for (const std::int32_t megabytes : {1, 10}) {
      // Gives names such as "Tokenize/PlainText/1MB"; the kind and byte count registered with the
      // name are passed to the function after its state.
      const std::string suffix = std::string(kindName) + "/" + std::to_string(megabytes) + "MB";
      benchmark::RegisterBenchmark(("Tokenize/" + suffix).c_str(), tokenizeOnly, kind,
                                   megabytes * kMegabyte)
          ->Unit(benchmark::kMillisecond);
      benchmark::RegisterBenchmark(("TokenizeAndClassify/" + suffix).c_str(), tokenizeAndClassify,
                                   kind, megabytes * kMegabyte)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
