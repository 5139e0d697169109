// Fuzzes the FastCGI protocol unit: raw connection bytes in, fed in pieces whose size the first
// byte picks, session events out. Checks that every reply is whole version-1 records, that body
// bytes come only for a request whose parameters are complete, that the parameters never exceed
// their bound, and that what the writer frames reads back as the same bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tools/fcgi/fcgi_record.h"

namespace {

void check(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "fcgi invariant broken: %s\n", what);
  std::abort();
}

void checkWholeRecords(const std::string& bytes) {
  RecordReader reader;
  feedRecordReader(reader, bytes);
  Record record;
  std::size_t records = 0;
  while (nextRecord(reader, record) == ReadOutcome::Record) ++records;
  check(records > 0, "a reply holds no record");
  check(!readerHoldsPartialRecord(reader), "a reply ends inside a record");
}

void checkFraming(std::string_view content, std::uint16_t id) {
  std::string framed;
  appendRecords(framed, RecordType::Stdout, id, content);
  RecordReader reader;
  feedRecordReader(reader, framed);
  Record record;
  std::string back;
  while (nextRecord(reader, record) == ReadOutcome::Record) {
    check(record.type == RecordType::Stdout && record.requestId == id, "framed record changed");
    back.append(record.content);
  }
  check(back == content, "framed bytes do not read back");
  check(framed.size() % 8 == 0, "a framed record is not padded to 8 bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  checkFraming(bytes, static_cast<std::uint16_t>(size));
  // A signal handler looks for an abort in whatever a connection sent; any bytes may come.
  holdsAbortRequest(bytes, static_cast<std::uint16_t>(data[0]));
  Session session;
  session.maxConnections = 3;
  for (std::size_t at = 0; at <= bytes.size(); at += piece) {
    feedRecordReader(session.reader, bytes.substr(at, piece));
    for (;;) {
      const SessionState before = session.state;
      SessionStep step = stepSession(session);
      switch (step.event) {
        case SessionEvent::NeedMore:
          break;
        case SessionEvent::Malformed:
          return 0;
        case SessionEvent::Reply:
          checkWholeRecords(step.reply);
          break;
        case SessionEvent::CloseAfterReply:
          checkWholeRecords(step.reply);
          return 0;
        case SessionEvent::Ignored:
          break;
        case SessionEvent::ParamsDone: {
          check(before == SessionState::ReadingParams, "parameters done out of order");
          std::size_t total = 0;
          for (const auto& [name, value] : session.parameters) total += name.size() + value.size();
          check(total <= kMaxParameterBytes, "parameters beyond their bound");
          break;
        }
        case SessionEvent::Stdin:
          check(before == SessionState::ReadingStdin && !step.data.empty(), "body out of order");
          break;
        case SessionEvent::StdinDone:
          check(before == SessionState::ReadingStdin, "body end out of order");
          finishRequest(session);
          break;
        case SessionEvent::Abort:
          check(before != SessionState::AwaitingBegin, "abort of no request");
          finishRequest(session);
          break;
      }
      if (step.event == SessionEvent::NeedMore) break;
    }
  }
  return 0;
}
