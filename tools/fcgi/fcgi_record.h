// The FastCGI 1.0 protocol as a responder speaks it: records read from a connection's bytes as they
// arrive, the records a responder writes, and the state of one connection that serves one request
// at a time. Nothing here reads or writes a descriptor.
#ifndef QUILLMERE_TOOLS_FCGI_FCGI_RECORD_H_
#define QUILLMERE_TOOLS_FCGI_FCGI_RECORD_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Record types, with the protocol's numbers.
enum class RecordType : std::uint8_t {
  BeginRequest = 1,
  AbortRequest = 2,
  EndRequest = 3,
  Params = 4,
  Stdin = 5,
  Stdout = 6,
  Stderr = 7,
  Data = 8,
  GetValues = 9,
  GetValuesResult = 10,
  UnknownType = 11,
};

// How a request ended, as FCGI_END_REQUEST tells the web server.
enum class ProtocolStatus : std::uint8_t {
  RequestComplete = 0,
  CantMultiplexConnection = 1,
  Overloaded = 2,
  UnknownRole = 3,
};

constexpr std::uint8_t kFcgiVersion = 1;
constexpr std::uint16_t kResponderRole = 1;
constexpr std::uint8_t kKeepConnectionFlag = 1;
constexpr std::size_t kRecordHeaderSize = 8;
constexpr std::size_t kMaxRecordContent = 65535;

// The most bytes the parameter stream of one request may take, pair lengths included: what a web
// server can hand a CGI as its environment (Linux takes at most 2 MiB of arguments and environment
// together), with room to spare. A longer stream breaks the connection.
constexpr std::size_t kMaxParameterBytes = 2 << 20;

// One record as it came: its content is a view into the reader's buffer, valid until the reader is
// next fed or stepped.
struct Record {
  RecordType type = RecordType::UnknownType;  // may hold a number that no enumerator names
  std::uint16_t requestId = 0;
  std::string_view content;
};

// The bytes of a connection not yet taken as records.
struct RecordReader {
  std::string buffer;
  std::size_t start = 0;  // first byte of `buffer` not yet taken
};

enum class ReadOutcome {
  Record,     // `record` holds the next record
  NeedMore,   // no whole record is buffered yet
  Malformed,  // the bytes are no FastCGI 1.0 record: the connection cannot go on
};

// Appends bytes read from the connection.
void feedRecordReader(RecordReader& reader, std::string_view bytes);

// Takes the next whole record, padding included, out of the buffered bytes. A version other than
// 1 is Malformed; so is everything after it.
ReadOutcome nextRecord(RecordReader& reader, Record& record);

// Whether bytes of a record not yet whole are buffered.
bool readerHoldsPartialRecord(const RecordReader& reader);

// Whether `bytes`, which begin at a record's first byte, hold the header of an FCGI_ABORT_REQUEST
// for `requestId` before they end or stop being version-1 records. Allocates nothing and keeps no
// state, so that a signal handler may look at a connection's bytes with it while a request runs.
bool holdsAbortRequest(std::string_view bytes, std::uint16_t requestId);

// Appends `content` as records of `type` for `requestId`, 65535 bytes at most each, each padded to
// a multiple of 8 bytes. Empty content appends one empty record: the end of a stream.
void appendRecords(std::string& out, RecordType type, std::uint16_t requestId,
                   std::string_view content);

// Appends FCGI_END_REQUEST for `requestId`.
void appendEndRequest(std::string& out, std::uint16_t requestId, std::uint32_t appStatus,
                      ProtocolStatus status);

// Appends one name-value pair in the protocol's length encoding (1 byte for a length below 128,
// else 4 bytes with the top bit set).
void appendNameValuePair(std::string& out, std::string_view name, std::string_view value);

// Splits a whole parameter stream into its pairs, in order. False when a pair's lengths run past
// the end of the stream; `pairs` then holds the pairs before it.
bool decodeNameValuePairs(std::string_view stream,
                          std::vector<std::pair<std::string, std::string>>& pairs);

// Where the one request a connection carries at a time stands.
enum class SessionState {
  AwaitingBegin = 0,  // no request begun: management records, or FCGI_BEGIN_REQUEST
  ReadingParams = 1,  // the request begun, its parameter stream not yet ended
  ReadingStdin = 2,   // the parameters complete, the body not yet ended
  StdinEnded = 3,     // the body ended: nothing more of this request is expected
};

// The protocol state of one connection.
struct Session {
  RecordReader reader;
  SessionState state = SessionState::AwaitingBegin;
  std::uint16_t requestId = 0;  // the active request, while one is begun
  bool keepConnection = false;  // the web server keeps the connection open after the request
  std::string parameterStream;  // the parameter bytes so far
  std::vector<std::pair<std::string, std::string>> parameters;  // once ParamsDone
  // What FCGI_GET_VALUES answers for FCGI_MAX_CONNS and FCGI_MAX_REQS.
  std::int32_t maxConnections = 1;
};

enum class SessionEvent {
  NeedMore,    // no whole record is buffered
  Malformed,   // the connection breaks the protocol: close it
  Reply,       // `reply` holds records to write now (a management answer, a request refused)
  Ignored,     // a record the responder passes over (for no active request, or of the Data stream)
  ParamsDone,  // the active request's parameters are complete, in `session.parameters`
  Stdin,       // `data` holds bytes of the active request's body
  StdinDone,   // the active request's body is complete
  Abort,       // the web server aborted the active request
  CloseAfterReply,  // `reply` holds a refusal of a request that did not keep the connection
};

struct SessionStep {
  SessionEvent event = SessionEvent::NeedMore;
  std::string reply;      // for Reply and CloseAfterReply
  std::string_view data;  // for Stdin; valid until the session is next fed or stepped
};

// Takes the next record out of the session's buffered bytes and says what it means. One request at
// a time: FCGI_BEGIN_REQUEST for a second one is refused with FCGI_CANT_MPX_CONN, one for a role
// other than the responder's with FCGI_UNKNOWN_ROLE; FCGI_GET_VALUES is answered (MPXS_CONNS 0)
// and any other management record with FCGI_UNKNOWN_TYPE. Malformed: a record out of order for the
// active request (a body before the parameters end, a repeated FCGI_BEGIN_REQUEST, parameters
// after their end), a FCGI_BEGIN_REQUEST whose body is not 8 bytes, a parameter stream longer than
// kMaxParameterBytes or whose pairs run past its end, and any byte stream that is no records.
SessionStep stepSession(Session& session);

// Forgets the active request (after FCGI_END_REQUEST went out, or after an abort): the session
// awaits the next FCGI_BEGIN_REQUEST, and records still coming for the old request are Ignored.
void finishRequest(Session& session);

#endif  // QUILLMERE_TOOLS_FCGI_FCGI_RECORD_H_
