// Findings, positions and quoting for the site checker.
#include "tools/check/diagnostic.h"

#include <algorithm>
#include <cstdio>

namespace {

// Turns byte indexes into line and column, and site text into something a one-line message can
// show. A text is scanned once for its line starts, and each later lookup is a binary search in
// them. This limit counts bytes of the source text, so the escaped result can be longer.
constexpr std::size_t kMaxQuotedBytes = 60;

}  // namespace

TextPositions makeTextPositions(std::string_view content) {
  TextPositions positions;
  positions.lineStarts.push_back(0);
  const auto n = static_cast<std::int32_t>(content.size());
  positions.length = n;
  for (std::int32_t i = 0; i < n; ++i) {
    if (content[static_cast<std::size_t>(i)] == '\n') positions.lineStarts.push_back(i + 1);
  }
  return positions;
}

Position positionOf(const TextPositions& positions, std::int32_t index) {
  Position position;
  if (index < 0 || positions.lineStarts.empty()) return position;
  index = std::min(index, positions.length);
  // The last line start at or before the index.
  auto after = std::upper_bound(positions.lineStarts.begin(), positions.lineStarts.end(), index);
  const auto line = static_cast<std::int32_t>(after - positions.lineStarts.begin());
  position.line = line;
  position.column = index - positions.lineStarts[static_cast<std::size_t>(line - 1)] + 1;
  return position;
}

std::string quotedText(std::string_view text) {
  std::string out = "\"";
  const std::size_t shown = std::min(text.size(), kMaxQuotedBytes);
  for (std::size_t i = 0; i < shown; ++i) {
    // Unsigned, so that byte 0xFF prints as \xFF and not as a sign-extended int.
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte >= 0x7F) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += static_cast<char>(byte);
    }
  }
  if (shown < text.size()) out += "...";
  out += '"';
  return out;
}

std::string_view severityName(Severity severity) {
  switch (severity) {
    case Severity::Error:
      return "error";
    case Severity::Warning:
      return "warning";
    case Severity::Note:
      return "note";
  }
  return "error";
}

std::string formatFinding(const Finding& finding) {
  std::string out = finding.file;
  if (finding.line > 0) {
    out += ':' + std::to_string(finding.line) + ':' + std::to_string(finding.column);
  }
  out += ": ";
  out += severityName(finding.severity);
  out += ": ";
  out += finding.message;
  return out;
}
