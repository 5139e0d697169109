// Reading and writing FastCGI records, and the protocol state of one connection.
#include "tools/fcgi/fcgi_record.h"

namespace {

// Turns a connection's bytes into events and a responder's answers into records, working only on
// strings in memory. feedRecordReader adds bytes to the session's reader; each stepSession call
// takes one whole record out through nextRecord and passes it to the helper for its kind, which
// checks it against the session's state. A request moves from AwaitingBegin through ReadingParams
// and ReadingStdin to StdinEnded, and finishRequest must run before another can begin. Numbers of
// several bytes travel high byte first in both directions.
std::uint16_t twoBytes(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[at]) << 8) |
                                    static_cast<unsigned char>(bytes[at + 1]));
}

void appendHeader(std::string& out, RecordType type, std::uint16_t requestId,
                  std::size_t contentLength, std::size_t paddingLength) {
  const char header[kRecordHeaderSize] = {
      static_cast<char>(kFcgiVersion),       static_cast<char>(type),
      static_cast<char>(requestId >> 8),     static_cast<char>(requestId & 0xff),
      static_cast<char>(contentLength >> 8), static_cast<char>(contentLength & 0xff),
      static_cast<char>(paddingLength),      0,
  };
  out.append(header, sizeof header);
}

void appendOneRecord(std::string& out, RecordType type, std::uint16_t requestId,
                     std::string_view content) {
  // The outer remainder turns a padding of 8 into 0: 13 bytes of content get 3 bytes of padding,
  // 16 get none.
  const std::size_t padding = (8 - content.size() % 8) % 8;
  appendHeader(out, type, requestId, content.size(), padding);
  out.append(content);
  out.append(padding, '\0');
}

void appendLength(std::string& out, std::size_t length) {
  if (length < 128) {
    out.push_back(static_cast<char>(length));
    return;
  }
  // The top bit marks the long form, which leaves 31 bits for the length: 300 is written as the
  // bytes 80 00 01 2C.
  out.push_back(static_cast<char>(0x80 | ((length >> 24) & 0x7f)));
  out.push_back(static_cast<char>((length >> 16) & 0xff));
  out.push_back(static_cast<char>((length >> 8) & 0xff));
  out.push_back(static_cast<char>(length & 0xff));
}

// Reads one pair length at `at`, moving `at` past it. False when the stream ends inside it.
bool readLength(std::string_view stream, std::size_t& at, std::size_t& length) {
  if (at >= stream.size()) return false;
  const auto first = static_cast<unsigned char>(stream[at]);
  if ((first & 0x80) == 0) {
    length = first;
    at += 1;
    return true;
  }
  // The loop condition of the caller and the test above leave at least one byte, but the long form
  // needs four.
  if (stream.size() - at < 4) return false;
  length = (static_cast<std::size_t>(first & 0x7f) << 24) |
           (static_cast<std::size_t>(static_cast<unsigned char>(stream[at + 1])) << 16) |
           (static_cast<std::size_t>(static_cast<unsigned char>(stream[at + 2])) << 8) |
           static_cast<std::size_t>(static_cast<unsigned char>(stream[at + 3]));
  at += 4;
  return true;
}

// The answer to FCGI_GET_VALUES: the value of each variable asked for that the responder knows,
// in the order asked.
std::string getValuesResult(const Session& session, std::string_view asked) {
  std::vector<std::pair<std::string, std::string>> names;
  decodeNameValuePairs(asked, names);  // a broken list is answered as far as it goes
  std::string content;
  const std::string limit = std::to_string(session.maxConnections);
  for (const auto& [name, value] : names) {
    if (name == "FCGI_MAX_CONNS" || name == "FCGI_MAX_REQS") {
      appendNameValuePair(content, name, limit);
    } else if (name == "FCGI_MPXS_CONNS") {
      appendNameValuePair(content, name, "0");
    }
  }
  std::string reply;
  // The answer must fit one record, and repeated names can make it longer than the question.
  // FCGI_MAX_CONNS with an empty value takes 16 bytes to ask and 17 to answer with "1", so 4095 of
  // them grow from 65520 bytes to 69615. Such a question gets an empty answer.
  if (content.size() <= kMaxRecordContent) {
    appendOneRecord(reply, RecordType::GetValuesResult, 0, content);
  } else {
    appendOneRecord(reply, RecordType::GetValuesResult, 0, {});
  }
  return reply;
}

std::string refusal(std::uint16_t requestId, ProtocolStatus status) {
  std::string reply;
  appendEndRequest(reply, requestId, 0, status);
  return reply;
}

SessionStep stepOf(SessionEvent event) {
  SessionStep step;
  step.event = event;
  return step;
}

SessionStep managementStep(const Session& session, const Record& record) {
  SessionStep step = stepOf(SessionEvent::Reply);
  if (record.type == RecordType::GetValues) {
    step.reply = getValuesResult(session, record.content);
  } else {
    std::string body(8, '\0');
    // The body's first byte tells the web server which type was not understood; the other seven
    // stay zero.
    body[0] = static_cast<char>(record.type);
    appendOneRecord(step.reply, RecordType::UnknownType, 0, body);
  }
  return step;
}

SessionStep beginStep(Session& session, const Record& record) {
  if (record.content.size() != 8) return stepOf(SessionEvent::Malformed);
  const std::uint16_t role = twoBytes(record.content, 0);
  const bool keep = (static_cast<unsigned char>(record.content[2]) & kKeepConnectionFlag) != 0;
  // While a request is active, a second begin with its id breaks the protocol, but one with
  // another id is only refused, and the active request goes on untouched.
  if (session.state != SessionState::AwaitingBegin) {
    if (record.requestId == session.requestId) return stepOf(SessionEvent::Malformed);
    SessionStep step = stepOf(SessionEvent::Reply);
    step.reply = refusal(record.requestId, ProtocolStatus::CantMultiplexConnection);
    return step;
  }
  // The state stays AwaitingBegin, so later records of the refused request are passed over as
  // Ignored.
  if (role != kResponderRole) {
    SessionStep step = stepOf(keep ? SessionEvent::Reply : SessionEvent::CloseAfterReply);
    step.reply = refusal(record.requestId, ProtocolStatus::UnknownRole);
    return step;
  }
  session.state = SessionState::ReadingParams;
  session.requestId = record.requestId;
  session.keepConnection = keep;
  session.parameterStream.clear();
  session.parameters.clear();
  return stepOf(SessionEvent::Ignored);
}

SessionStep paramsStep(Session& session, const Record& record) {
  if (session.state != SessionState::ReadingParams) return stepOf(SessionEvent::Malformed);
  if (!record.content.empty()) {
    // The stored stream never exceeds the maximum, so the subtraction cannot wrap; adding the two
    // sizes instead is not needed.
    if (record.content.size() > kMaxParameterBytes - session.parameterStream.size()) {
      return stepOf(SessionEvent::Malformed);
    }
    session.parameterStream.append(record.content);
    return stepOf(SessionEvent::Ignored);
  }
  // An empty record ends the stream. Pairs are split only now because one pair may be spread over
  // several records.
  if (!decodeNameValuePairs(session.parameterStream, session.parameters)) {
    return stepOf(SessionEvent::Malformed);
  }
  // Swapping with an empty string releases the memory, which clear() would usually keep for as
  // long as the connection lives.
  std::string().swap(session.parameterStream);
  session.state = SessionState::ReadingStdin;
  return stepOf(SessionEvent::ParamsDone);
}

SessionStep stdinStep(Session& session, const Record& record) {
  if (session.state != SessionState::ReadingStdin) return stepOf(SessionEvent::Malformed);
  if (record.content.empty()) {
    session.state = SessionState::StdinEnded;
    return stepOf(SessionEvent::StdinDone);
  }
  SessionStep step = stepOf(SessionEvent::Stdin);
  step.data = record.content;
  return step;
}

}  // namespace

void feedRecordReader(RecordReader& reader, std::string_view bytes) {
  // Drop what was taken before the buffer grows, so that it holds at most one record and a read.
  if (reader.start > 0 && reader.start >= reader.buffer.size() / 2) {
    // Waiting until half the buffer is taken keeps the cost of moving the rest low. The erase
    // invalidates content views from earlier records.
    reader.buffer.erase(0, reader.start);
    reader.start = 0;
  }
  reader.buffer.append(bytes);
}

ReadOutcome nextRecord(RecordReader& reader, Record& record) {
  const std::string_view held = std::string_view(reader.buffer).substr(reader.start);
  if (held.size() < kRecordHeaderSize) {
    // One byte is enough to reject another version, so a peer that speaks something else is not
    // waited on for a full header.
    if (!held.empty() && static_cast<unsigned char>(held[0]) != kFcgiVersion) {
      return ReadOutcome::Malformed;
    }
    return ReadOutcome::NeedMore;
  }
  if (static_cast<unsigned char>(held[0]) != kFcgiVersion) return ReadOutcome::Malformed;
  const std::size_t contentLength = twoBytes(held, 4);
  const std::size_t paddingLength = static_cast<unsigned char>(held[6]);
  // At most 8 + 65535 + 255 = 65798 bytes, so a record that never completes has a bounded size.
  const std::size_t whole = kRecordHeaderSize + contentLength + paddingLength;
  if (held.size() < whole) return ReadOutcome::NeedMore;
  record.type = static_cast<RecordType>(static_cast<unsigned char>(held[1]));
  record.requestId = twoBytes(held, 2);
  record.content = held.substr(kRecordHeaderSize, contentLength);
  // Only the index moves. The buffer itself is unchanged, which keeps the view in `record.content`
  // valid until the next feed.
  reader.start += whole;
  return ReadOutcome::Record;
}

bool readerHoldsPartialRecord(const RecordReader& reader) {
  return reader.start < reader.buffer.size();
}

bool holdsAbortRequest(std::string_view bytes, std::uint16_t requestId) {
  std::size_t at = 0;
  while (bytes.size() - at >= kRecordHeaderSize) {
    if (static_cast<unsigned char>(bytes[at]) != kFcgiVersion) return false;
    // The header alone decides, so an abort is seen even before its padding has arrived.
    if (static_cast<RecordType>(bytes[at + 1]) == RecordType::AbortRequest &&
        twoBytes(bytes, at + 2) == requestId) {
      return true;
    }
    const std::size_t length = twoBytes(bytes, at + 4);
    const std::size_t padding = static_cast<unsigned char>(bytes[at + 6]);
    // The next header lies past the bytes at hand. This test also keeps `at` within `bytes`, so
    // the subtraction in the loop condition cannot wrap.
    if (bytes.size() - at - kRecordHeaderSize < length + padding) return false;
    at += kRecordHeaderSize + length + padding;
  }
  return false;
}

void appendRecords(std::string& out, RecordType type, std::uint16_t requestId,
                   std::string_view content) {
  if (content.empty()) {
    appendOneRecord(out, type, requestId, {});
    return;
  }
  // 70000 bytes become one record of 65535 and one of 4465. No empty record follows, so ending the
  // stream takes a separate call with empty content.
  while (!content.empty()) {
    const std::string_view piece = content.substr(0, kMaxRecordContent);
    appendOneRecord(out, type, requestId, piece);
    content.remove_prefix(piece.size());
  }
}

void appendEndRequest(std::string& out, std::uint16_t requestId, std::uint32_t appStatus,
                      ProtocolStatus status) {
  // Four bytes of application status, one of protocol status, and three reserved bytes.
  const char body[8] = {
      static_cast<char>(appStatus >> 24),
      static_cast<char>((appStatus >> 16) & 0xff),
      static_cast<char>((appStatus >> 8) & 0xff),
      static_cast<char>(appStatus & 0xff),
      static_cast<char>(status),
      0,
      0,
      0,
  };
  appendOneRecord(out, RecordType::EndRequest, requestId, std::string_view(body, sizeof body));
}

void appendNameValuePair(std::string& out, std::string_view name, std::string_view value) {
  appendLength(out, name.size());
  appendLength(out, value.size());
  out.append(name);
  out.append(value);
}

bool decodeNameValuePairs(std::string_view stream,
                          std::vector<std::pair<std::string, std::string>>& pairs) {
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t nameLength = 0;
    std::size_t valueLength = 0;
    if (!readLength(stream, at, nameLength) || !readLength(stream, at, valueLength)) return false;
    // The second comparison runs only when the name fits, so its subtraction cannot wrap on
    // lengths that the peer chose.
    if (nameLength > stream.size() - at || valueLength > stream.size() - at - nameLength) {
      return false;
    }
    pairs.emplace_back(stream.substr(at, nameLength), stream.substr(at + nameLength, valueLength));
    at += nameLength + valueLength;
  }
  return true;
}

SessionStep stepSession(Session& session) {
  Record record;
  switch (nextRecord(session.reader, record)) {
    case ReadOutcome::NeedMore:
      return stepOf(SessionEvent::NeedMore);
    case ReadOutcome::Malformed:
      return stepOf(SessionEvent::Malformed);
    case ReadOutcome::Record:
      break;
  }
  // Id 0 belongs to the connection and not to a request, so these records are answered in any
  // state.
  if (record.requestId == 0) return managementStep(session, record);
  // A begin record is handled before the test for the active request, since it normally carries an
  // id that is not active yet.
  if (record.type == RecordType::BeginRequest) return beginStep(session, record);
  const bool active =
      session.state != SessionState::AwaitingBegin && record.requestId == session.requestId;
  // Records of a finished or refused request may still be on their way; passing over them keeps
  // the connection usable.
  if (!active) return stepOf(SessionEvent::Ignored);
  switch (record.type) {
    case RecordType::AbortRequest:
      return stepOf(SessionEvent::Abort);
    case RecordType::Params:
      return paramsStep(session, record);
    case RecordType::Stdin:
      return stdinStep(session, record);
    default:
      return stepOf(SessionEvent::Ignored);
  }
}

void finishRequest(Session& session) {
  // The reader is left as it is, because it may already hold the first bytes of the next request.
  session.state = SessionState::AwaitingBegin;
  session.requestId = 0;
  std::string().swap(session.parameterStream);
  session.parameters.clear();
}
