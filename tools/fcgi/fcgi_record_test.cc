// Tests of the FastCGI protocol unit: records from bytes in any split, the records a responder
// writes, name-value pairs, and the one-request-at-a-time session.
#include "tools/fcgi/fcgi_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Builds FastCGI bytes by hand and compares what the record reader, the writers and the session
// make of them with fixed results. The helpers lay out headers and record bodies themselves,
// except that parameter streams go through the unit's own writers. Session tests pass such bytes
// to events, which feeds them in pieces, steps the session until it needs more after each piece,
// and flattens the outcome into one line of text. That line must come out the same for each piece
// size tried. Readers and sessions are local to a test, so no state carries over between tests.
std::string header(int type, int id, std::size_t length, int padding = 0, int version = 1) {
  std::string bytes;
  bytes += static_cast<char>(version);
  bytes += static_cast<char>(type);
  // The id and the length go high byte first: id 300 becomes 0x01 0x2c. A length above 65535 does
  // not fit these two bytes.
  bytes += static_cast<char>(id >> 8);
  bytes += static_cast<char>(id & 0xff);
  bytes += static_cast<char>(length >> 8);
  bytes += static_cast<char>(length & 0xff);
  bytes += static_cast<char>(padding);
  bytes += '\0';
  return bytes;
}

// The padding is the caller's choice and is not rounded to eight. Its filler is not zero and not a
// valid version, so a reader that took padding for the next header would report a malformed
// record.
std::string record(int type, int id, const std::string& content, int padding = 0) {
  return header(type, id, content.size(), padding) + content + std::string(padding, 'p');
}

// The body is eight bytes: the role in two, the keep-connection flag in one, then five zeros. Only
// the role's low byte is filled in.
std::string beginBody(int role, bool keep) {
  return std::string{0, static_cast<char>(role), static_cast<char>(keep ? 1 : 0), 0, 0, 0, 0, 0};
}

// An empty record ends the stream. appendRecords writes one for empty content too, so without the
// check an empty list would end its stream twice.
std::string params(int id, const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string stream;
  for (const auto& [name, value] : pairs) appendNameValuePair(stream, name, value);
  std::string out;
  if (!stream.empty()) appendRecords(out, RecordType::Params, id, stream);
  out += record(4, id, "");
  return out;
}

// The session's events for `bytes` fed in pieces of `piece` bytes, as one line: "Ignored,
// ParamsDone(2), Stdin(abc), StdinDone, Reply(3:1), ..." (Reply shows each reply record's type and
// request id; ParamsDone the number of parameters).
std::string events(const std::string& bytes, std::size_t piece, Session& session) {
  std::string out;
  // The bound is inclusive so that empty input still gets one pass; substr accepts a position
  // equal to the size and yields an empty piece.
  for (std::size_t at = 0; at <= bytes.size(); at += piece) {
    feedRecordReader(session.reader, std::string_view(bytes).substr(at, piece));
    // One piece can complete several records, so the session is stepped until it asks for more
    // before the next piece is fed.
    for (;;) {
      SessionStep step = stepSession(session);
      if (step.event == SessionEvent::NeedMore) break;
      if (!out.empty()) out += ", ";
      switch (step.event) {
        case SessionEvent::NeedMore:
          break;
        case SessionEvent::Malformed:
          return out + "Malformed";
        case SessionEvent::Reply:
        case SessionEvent::CloseAfterReply: {
          out += step.event == SessionEvent::Reply ? "Reply(" : "CloseAfterReply(";
          // The reply is parsed by a reader of its own, since the session's reader may still hold
          // input that follows.
          RecordReader reader;
          feedRecordReader(reader, step.reply);
          Record reply;
          std::string shown;
          while (nextRecord(reader, reply) == ReadOutcome::Record) {
            if (!shown.empty()) shown += " ";
            shown += std::to_string(static_cast<int>(reply.type)) + ":" +
                     std::to_string(reply.requestId);
          }
          out += shown + ")";
          break;
        }
        case SessionEvent::Ignored:
          out += "Ignored";
          break;
        case SessionEvent::ParamsDone:
          out += "ParamsDone(" + std::to_string(session.parameters.size()) + ")";
          break;
        case SessionEvent::Stdin:
          out += "Stdin(" + std::string(step.data) + ")";
          break;
        case SessionEvent::StdinDone:
          out += "StdinDone";
          // The session stays on this request until it is finished here. That is why a later body
          // record for the same id shows up as Ignored.
          finishRequest(session);
          break;
        case SessionEvent::Abort:
          out += "Abort";
          finishRequest(session);
          break;
      }
      // Nothing after a closing reply is fed or stepped, as the connection would be gone.
      if (step.event == SessionEvent::CloseAfterReply) return out;
    }
  }
  return out;
}

TEST(FcgiRecord, ReadsRecordsSplitAnywhereAndSkipsPadding) {
  const std::string bytes = record(5, 7, "hello", 3) + record(5, 7, "") + record(6, 65535, "x");
  // The pieces cut the 33 bytes inside a header (1, 2, 7), exactly after one (8), just past one
  // (9), and not at all (100).
  for (std::size_t piece : {1, 2, 7, 8, 9, 100}) {
    SCOPED_TRACE(piece);
    RecordReader reader;
    std::string seen;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      feedRecordReader(reader, std::string_view(bytes).substr(at, piece));
      Record got;
      while (nextRecord(reader, got) == ReadOutcome::Record) {
        seen += std::to_string(static_cast<int>(got.type)) + "/" + std::to_string(got.requestId) +
                "[" + std::string(got.content) + "] ";
      }
    }
    EXPECT_EQ(seen, "5/7[hello] 5/7[] 6/65535[x] ");
    // Nothing may be left over once the last record is out, padding included.
    EXPECT_FALSE(readerHoldsPartialRecord(reader));
  }
}

TEST(FcgiRecord, OtherVersionsAreMalformedAtTheirFirstByte) {
  RecordReader reader;
  feedRecordReader(reader, std::string(1, '\x02'));
  Record got;
  EXPECT_EQ(nextRecord(reader, got), ReadOutcome::Malformed);
  RecordReader truncated;
  // The header announces 10 bytes and 3 follow, so the record is incomplete but not wrong.
  feedRecordReader(truncated, header(5, 1, 10) + "abc");
  EXPECT_EQ(nextRecord(truncated, got), ReadOutcome::NeedMore);
  EXPECT_TRUE(readerHoldsPartialRecord(truncated));
}

TEST(FcgiRecord, WritesRecordsOfAtMost65535BytesPaddedToEight) {
  const std::string content(65535 + 10, 'a');
  std::string out;
  appendRecords(out, RecordType::Stdout, 300, content);
  // The content splits into 65535 and 10 bytes. One byte of padding brings the first to 65536 and
  // six bring the second to 16.
  EXPECT_EQ(out.size(), 8 + 65535 + 1 + 8 + 10 + 6);
  EXPECT_EQ(out.substr(0, 8), header(6, 300, 65535, 1));
  EXPECT_EQ(out.substr(8 + 65536, 8), header(6, 300, 10, 6));
  std::string end;
  // Empty content still gives a record, a bare header, which is how a stream is ended.
  appendRecords(end, RecordType::Stderr, 1, {});
  EXPECT_EQ(end, header(7, 1, 0));
  std::string done;
  appendEndRequest(done, 1, 0x01020304, ProtocolStatus::UnknownRole);
  // The status is written high byte first, then the protocol status and three zeros. The explicit
  // length keeps those zeros in the string.
  EXPECT_EQ(done, header(3, 1, 8) + std::string("\x01\x02\x03\x04\x03\0\0\0", 8));
}

TEST(FcgiRecord, AbortRequestsAreFoundAmongWholeRecordsOnly) {
  const std::string abort = record(2, 7, "");
  const std::string body = record(5, 7, "body", 4);
  // In the case of a record cut short, 10 of the body record's 16 bytes are kept. The 6 still owed
  // are taken from the abort's 8, and the 2 left over are no header, so no abort is found.
  struct Case {
    std::string name;
    std::string bytes;
    bool found;
  } cases[] = {
      {"alone", abort, true},
      {"after other records", body + record(9, 0, "xyz") + abort, true},
      {"for another request", record(2, 8, ""), false},
      {"its header cut short", abort.substr(0, 7), false},
      {"after a record cut short", body.substr(0, 10) + abort, false},
      {"after a record of another version", header(5, 7, 0, 0, 2) + abort, false},
      {"none", body, false},
      {"nothing", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(holdsAbortRequest(c.bytes, 7), c.found);
  }
}

TEST(FcgiRecord, NameValuePairsRoundTripBothLengthForms) {
  const std::string longValue(200, 'v');
  const std::string longName(128, 'n');
  std::string stream;
  appendNameValuePair(stream, "A", "");
  appendNameValuePair(stream, longName, longValue);
  appendNameValuePair(stream, std::string("Z\0Z", 3), "x");
  // The literal is split because A is a hex digit and would otherwise be read as part of the
  // escape before it.
  EXPECT_EQ(stream.substr(0, 3), std::string("\x01\x00"
                                             "A",
                                             3));
  // Lengths from 128 up take four bytes with the top bit set: 128 is 80 00 00 80 and 200 is 80 00
  // 00 c8.
  EXPECT_EQ(stream.substr(3, 8), std::string("\x80\x00\x00\x80\x80\x00\x00\xc8", 8));
  std::vector<std::pair<std::string, std::string>> pairs;
  ASSERT_TRUE(decodeNameValuePairs(stream, pairs));
  ASSERT_EQ(pairs.size(), 3u);
  EXPECT_EQ(pairs[1].first, longName);
  EXPECT_EQ(pairs[1].second, longValue);
  EXPECT_EQ(pairs[2].first, std::string("Z\0Z", 3));
  // Every cut short of the whole stream runs a pair past its end.
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    std::vector<std::pair<std::string, std::string>> some;
    const bool whole = decodeNameValuePairs(stream.substr(0, cut), some);
    // Cuts at 3 and 339 fall exactly between pairs, so what remains is a complete, shorter stream
    // and decodes.
    EXPECT_EQ(whole, cut == 3 || cut == 3 + 8 + 128 + 200) << cut;
  }
}

struct SessionCase {
  const char* describe;
  std::string bytes;
  const char* expected;
};

TEST(FcgiSession, OneRequestAtATime) {
  const std::string begin1 = record(1, 1, beginBody(1, false));
  const std::string getValues = [] {
    std::string asked;
    appendNameValuePair(asked, "FCGI_MPXS_CONNS", "");
    appendNameValuePair(asked, "FCGI_MAX_CONNS", "");
    appendNameValuePair(asked, "OTHER", "");
    return record(9, 0, asked);
  }();
  // In the whole request, the begin record and the one record holding both pairs are each Ignored,
  // and the empty record then gives ParamsDone(2). Pairs are judged only at that end: the value
  // announced as 127 bytes with 5 present is Ignored first and Malformed at the empty record.
  const SessionCase cases[] = {
      {"a whole request",
       begin1 + params(1, {{"A", "1"}, {"B", "2"}}) + record(5, 1, "abc") + record(5, 1, ""),
       "Ignored, Ignored, ParamsDone(2), Stdin(abc), StdinDone"},
      {"management records: values asked for, other types unknown", getValues + record(2, 0, ""),
       "Reply(10:0), Reply(11:0)"},
      {"a second request while one is active is refused", begin1 + record(1, 2, beginBody(1, true)),
       "Ignored, Reply(3:2)"},
      {"another role is refused; without keep-connection the connection goes",
       record(1, 3, beginBody(2, false)), "CloseAfterReply(3:3)"},
      {"another role with keep-connection", record(1, 3, beginBody(3, true)), "Reply(3:3)"},
      {"abort of the active request", begin1 + record(2, 1, ""), "Ignored, Abort"},
      {"records of no active request are passed over", record(5, 9, "x") + record(2, 9, ""),
       "Ignored, Ignored"},
      {"data stream passed over", begin1 + params(1, {}) + record(8, 1, "d"),
       "Ignored, ParamsDone(0), Ignored"},
      {"body before the parameters end", begin1 + record(5, 1, "abc"), "Ignored, Malformed"},
      {"the same request begun twice", begin1 + begin1, "Ignored, Malformed"},
      {"parameters after their end",
       begin1 + params(1, {}) +
           record(4, 1,
                  "\x01\x01"
                  "ab"),
       "Ignored, ParamsDone(0), Malformed"},
      {"body after its end", begin1 + params(1, {}) + record(5, 1, "") + record(5, 1, "x"),
       "Ignored, ParamsDone(0), StdinDone, Ignored"},
      {"a begin record of 7 bytes", record(1, 1, std::string(7, '\0')), "Malformed"},
      {"a parameter longer than its stream announces",
       begin1 +
           record(4, 1,
                  std::string("\x01\x7f"
                              "A",
                              3) +
                      "short") +
           record(4, 1, ""),
       "Ignored, Ignored, Malformed"},
      {"a version-2 record", header(1, 1, 8, 0, 2) + beginBody(1, false), "Malformed"},
  };
  for (const SessionCase& test : cases) {
    SCOPED_TRACE(test.describe);
    // Single bytes, fives that fall out of step with the eight-byte header, and everything in one
    // piece must give the same events. Each run needs a new session, because an active request
    // would carry over.
    for (std::size_t piece : {std::size_t{1}, std::size_t{5}, test.bytes.size() + 1}) {
      Session session;
      session.maxConnections = 4;
      EXPECT_EQ(events(test.bytes, piece, session), test.expected) << "pieces of " << piece;
    }
  }
}

TEST(FcgiSession, GetValuesAnswersTheLimitsAndNoMultiplexing) {
  Session session;
  session.maxConnections = 12;
  std::string asked;
  for (const char* name : {"FCGI_MAX_CONNS", "FCGI_MAX_REQS", "FCGI_MPXS_CONNS", "X"}) {
    appendNameValuePair(asked, name, "");
  }
  feedRecordReader(session.reader, record(9, 0, asked));
  SessionStep step = stepSession(session);
  ASSERT_EQ(step.event, SessionEvent::Reply);
  RecordReader reader;
  feedRecordReader(reader, step.reply);
  Record reply;
  ASSERT_EQ(nextRecord(reader, reply), ReadOutcome::Record);
  EXPECT_EQ(reply.type, RecordType::GetValuesResult);
  std::vector<std::pair<std::string, std::string>> values;
  ASSERT_TRUE(decodeNameValuePairs(reply.content, values));
  // Four names were asked for; the unknown X is left out of the answer rather than returned empty.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0], std::make_pair(std::string("FCGI_MAX_CONNS"), std::string("12")));
  EXPECT_EQ(values[1], std::make_pair(std::string("FCGI_MAX_REQS"), std::string("12")));
  EXPECT_EQ(values[2], std::make_pair(std::string("FCGI_MPXS_CONNS"), std::string("0")));
}

TEST(FcgiSession, ParameterStreamsAreBoundedButTenThousandParametersPass) {
  std::vector<std::pair<std::string, std::string>> many;
  // The pairs come to 118890 bytes, more than one record holds, so this also covers a stream
  // spread over two records.
  for (int i = 0; i < 10000; ++i) many.emplace_back("P" + std::to_string(i), "value");
  Session session;
  const std::string result =
      events(record(1, 1, beginBody(1, true)) + params(1, many), 1 << 16, session);
  EXPECT_EQ(result.substr(result.rfind(", ") + 2), "ParamsDone(10000)");
  EXPECT_EQ(result.find("Malformed"), std::string::npos);

  // One value filling the bound with its pair's lengths passes; one byte more breaks the stream.
  for (std::size_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    // The subtracted bytes are the one-byte name, its one-byte length and the value's four-byte
    // length, so the stream is exactly kMaxParameterBytes plus extra.
    const std::string value(kMaxParameterBytes - 1 - 1 - 4 + extra, 'v');
    Session bounded;
    const std::string got =
        events(record(1, 1, beginBody(1, true)) + params(1, {{"V", value}}), 1 << 16, bounded);
    EXPECT_EQ(got.substr(got.rfind(", ") + 2), extra == 0 ? "ParamsDone(1)" : "Malformed");
  }
}

}  // namespace
