// Tests for taking the request's parameters, GET and POST, and for reading the body raw.
#include "driver/request_parameters.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "exec/request_body.h"
#include "store/variable_store.h"
#include "tests/support/process_state.h"

namespace {

// readRequestParameters as the length of the entry point it yields, copied into `entryPoint`.
std::int32_t readInto(std::string& entryPoint) {
  // An absent entry point becomes the empty string, so a length of 0 stands for "none". The two
  // cannot be confused, because readRequestParameters does not yield an empty name.
  entryPoint = readRequestParameters().value_or("");
  return static_cast<std::int32_t>(entryPoint.size());
}

// The variables the tests name, as "NAME=value" joined by " ", or "NAME-" for one that is absent.
std::string variablesOf(std::initializer_list<const char*> names) {
  std::string out;
  for (const char* name : names) {
    if (!out.empty()) out += " ";
    const char* value = getVariable(name);
    // A variable that exists with an empty value would show as "NAME=", so the trailing "-" is
    // proof that it is gone.
    out += value == nullptr ? std::string(name) + "-" : std::string(name) + "=" + value;
  }
  return out;
}

// Removes the variable `name` under every spelling of its letter case.
void removeVariable(const char* name) { setVariable(name, ""); }

// Clears the request's variables and every name the tests use; the environment and descriptor 0
// are put back afterwards.
class RequestParametersTest : public ProcessStateTest {
 protected:
  void SetUp() override {
    // The base class goes first, so that it sees the environment as it was before the names below
    // are removed.
    ProcessStateTest::SetUp();
    for (const char* name : kNames) removeVariable(name);
  }

  // Makes descriptor 0 the read end of a pipe holding `bytes`, with the write end closed.
  static void feedStandardInput(const std::string& bytes) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    // Nothing reads the pipe yet, so `bytes` must fit into its buffer or this write blocks for
    // good. The 3 MiB test below writes from a second thread for that reason.
    ASSERT_EQ(write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // With the last write end closed, a reader that wants more than `bytes` meets the end of the
    // input instead of waiting.
    ASSERT_EQ(close(ends[1]), 0);
    // Replacing descriptor 0 also drops the pipe of an earlier call, so bytes left over from one
    // case cannot reach the next.
    ASSERT_EQ(dup2(ends[0], 0), 0);
    ASSERT_EQ(close(ends[0]), 0);
  }

  // What standard input still holds.
  static std::string restOfStandardInput() {
    std::string rest;
    char chunk[256];
    ssize_t n;
    while ((n = read(0, chunk, sizeof chunk)) > 0) rest.append(chunk, static_cast<std::size_t>(n));
    return rest;
  }

  static constexpr const char* kNames[] = {
      "REQUEST_METHOD", "QUERY_STRING", "CONTENT_LENGTH", "page", "x", "y", "w", "a", "b", "z"};
};

TEST_F(RequestParametersTest, MixedPiecesQuery) {
  setVariable("y", "old");
  setVariable("w", "old");
  std::string entryPoint;
  // The second "=" stays in x's value, "a=b". The bare "y" and the "w=" both give an empty value,
  // which removes the old ones. The empty piece and "=z" have no name and are skipped.
  applyParameterText("page=1&x=a=b&&y&=z&w=", entryPoint);
  EXPECT_EQ(entryPoint, "page");
  EXPECT_EQ(variablesOf({"page", "x", "y", "w", "z"}), "page=1 x=a=b y- w- z-");
  EXPECT_EQ(variableOrigin("page"), VariableOrigin::Request);
}

TEST_F(RequestParametersTest, QueryTextCases) {
  struct QueryCase {
    std::string query;
    std::string entryPoint;
    std::string variables;  // page a b x, as variablesOf shows them
  };
  // "a=1&a" assigns a and then removes it, yet a stays the entry point. "Page=1&page=2" sets one
  // variable twice, since letter case does not matter to the store, while the entry point keeps
  // the spelling that came first. The last query is given its length of 12, because a plain
  // literal would end at its zero byte.
  const QueryCase cases[] = {
      {"", "", "page- a- b- x-"},
      {"page", "page", "page- a- b- x-"},
      {"=x&page=1", "page", "page=1 a- b- x-"},
      {"&&page=1&", "page", "page=1 a- b- x-"},
      {"a=%41+b", "a", "page- a=%41+b b- x-"},
      {"Page=1&page=2", "Page", "page=2 a- b- x-"},
      {"a= x &b", "a", "page- a= x  b- x-"},
      {"x==", "x", "page- a- b- x=="},
      {"&", "", "page- a- b- x-"},
      {"=", "", "page- a- b- x-"},
      {"a=1&a", "a", "page- a- b- x-"},
      {std::string("a=1&b=2\0&x=3", 12), "a", "page- a=1 b=2 x-"},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.query);
    for (const char* name : {"page", "a", "b", "x"}) removeVariable(name);
    // A new string for each case is needed: applyParameterText leaves a name that is already
    // there, so the first case's result would stick.
    std::string entryPoint;
    applyParameterText(c.query, entryPoint);
    EXPECT_EQ(entryPoint, c.entryPoint);
    EXPECT_EQ(variablesOf({"page", "a", "b", "x"}), c.variables);
  }
}

TEST_F(RequestParametersTest, FirstNameKeptWhenAlreadyTaken) {
  std::string entryPoint = "earlier";
  applyParameterText("page=1", entryPoint);
  EXPECT_EQ(entryPoint, "earlier");
  EXPECT_EQ(variablesOf({"page"}), "page=1");
}

TEST_F(RequestParametersTest, GetKeepsQueryStringWhole) {
  setVariable("REQUEST_METHOD", "GET");
  setVariable("QUERY_STRING", "page=1&x=a=b");
  // The old text must vanish: readInto assigns the result over it, unlike applyParameterText,
  // which would keep it.
  std::string entryPoint = "stale";
  EXPECT_EQ(readInto(entryPoint), 4);
  EXPECT_EQ(entryPoint, "page");
  EXPECT_EQ(variablesOf({"QUERY_STRING", "page", "x"}), "QUERY_STRING=page=1&x=a=b page=1 x=a=b");
}

TEST_F(RequestParametersTest, AssigningQueryStringDoesNotChangeTheSplit) {
  setVariable("REQUEST_METHOD", "GET");
  // The second piece sets QUERY_STRING to "b=2" and the fourth, in lower case and without a value,
  // removes it again. x and a are still assigned, and b is not, since "b=2" was only ever a value.
  setVariable("QUERY_STRING", "page=1&QUERY_STRING=b=2&x=3&query_string&a=4");
  std::string entryPoint;
  EXPECT_EQ(readInto(entryPoint), 4);
  EXPECT_EQ(variablesOf({"QUERY_STRING", "page", "b", "x", "a"}),
            "QUERY_STRING- page=1 b- x=3 a=4");

  setVariable("QUERY_STRING", "QUERY_STRING=x=9&page=2");
  EXPECT_EQ(readInto(entryPoint), 12);
  EXPECT_EQ(entryPoint, "QUERY_STRING");
  // "x=9" is part of QUERY_STRING's new value and not a piece of its own, so x still holds the 3
  // from the first request.
  EXPECT_EQ(variablesOf({"QUERY_STRING", "page", "x"}), "QUERY_STRING=x=9 page=2 x=3");
}

TEST_F(RequestParametersTest, MethodMustMatchExactly) {
  struct MethodCase {
    const char* method;  // nullptr: not set
    std::int32_t length;
    RequestMethod kind;
  };
  using enum RequestMethod;
  // `length` is that of the entry-point name: 4 for "page", 0 for none. POST yields 0 although the
  // query names a page, because CONTENT_LENGTH is absent and the query is not consulted.
  const MethodCase cases[] = {
      {nullptr, 0, Unset}, {"", 0, Unset},     {"get", 0, Other},  {"Get", 0, Other},
      {"GET ", 0, Other},  {" GET", 0, Other}, {"head", 0, Other}, {"PUT", 0, Other},
      {"GET", 4, Get},     {"HEAD", 4, Head},  {"POST", 0, Post},
  };
  for (const MethodCase& c : cases) {
    SCOPED_TRACE(c.method == nullptr ? "(unset)" : c.method);
    removeVariable("REQUEST_METHOD");
    removeVariable("page");
    if (c.method != nullptr) {
      // setenv rather than setVariable, which would remove the variable for the empty method
      // instead of leaving it present and empty.
      ASSERT_EQ(setenv("REQUEST_METHOD", c.method, 1), 0);
    }
    setVariable("QUERY_STRING", "page=1");
    EXPECT_EQ(requestMethod(), c.kind);
    std::string entryPoint = "stale";
    EXPECT_EQ(readInto(entryPoint), c.length);
    EXPECT_EQ(entryPoint, c.length == 0 ? "" : "page");
    EXPECT_EQ(variablesOf({"page"}), c.length == 0 ? "page-" : "page=1");
  }
}

TEST_F(RequestParametersTest, GetWithoutQueryStringTakesNothing) {
  setVariable("REQUEST_METHOD", "GET");
  std::string entryPoint;
  EXPECT_EQ(readInto(entryPoint), 0);
  EXPECT_EQ(entryPoint, "");
}

TEST_F(RequestParametersTest, LongEntryPointNameIsKeptWhole) {
  // The name is far longer than a small fixed buffer would hold, so a cut anywhere on the way
  // through the store or the split shows in the length.
  const std::string name(5000, 'p');
  setVariable("REQUEST_METHOD", "GET");
  setVariable("QUERY_STRING", name + "=1");
  std::string entryPoint;
  EXPECT_EQ(readInto(entryPoint), 5000);
  EXPECT_EQ(entryPoint, name);
}

TEST_F(RequestParametersTest, PostReadsBodyAndNeverTheQuery) {
  setVariable("REQUEST_METHOD", "POST");
  setVariable("QUERY_STRING", "b=from-query");
  // The first 12 bytes are "page=1&x=a=b". The query's b and the body's a, which lies past the
  // length, must both stay absent.
  setVariable("CONTENT_LENGTH", "12");
  feedStandardInput("page=1&x=a=b&a=2");
  std::string entryPoint;
  EXPECT_EQ(readInto(entryPoint), 4);
  EXPECT_EQ(variablesOf({"page", "x", "a", "b"}), "page=1 x=a=b a- b-");
  // Nothing beyond CONTENT_LENGTH bytes was read.
  EXPECT_EQ(restOfStandardInput(), "&a=2");
}

TEST_F(RequestParametersTest, ContentLengthForms) {
  struct LengthCase {
    const char* contentLength;  // nullptr: not set
    std::string entryPoint;
    std::string rest;  // what standard input holds afterwards
  };
  const std::string body = "page=1&x=abcdefgh";
  // The body has 17 bytes. "+5" takes "page=", which names the entry point but gives it no value.
  // "18" and "2147483647" ask for more than there is, so the input is used up and nothing is
  // assigned. Refused lengths and those that read as 0 leave the input untouched.
  const LengthCase cases[] = {
      {nullptr, "", body},
      {" 12abc", "page", "defgh"},
      {"\t\n12", "page", "defgh"},
      {"+5", "page", "1&x=abcdefgh"},
      {"+6", "page", "&x=abcdefgh"},
      {"-1", "", body},
      {"- 6", "", body},
      {"-0", "", body},
      {"+-6", "", body},
      {"abc", "", body},
      {"", "", body},
      {"0", "", body},
      {"99999999999", "", body},
      {"2147483648", "", body},
      {"-2147483648", "", body},
      {"000000000000000000000017", "page", ""},
      {"17", "page", ""},
      {"18", "", ""},
      {"2147483647", "", ""},
  };
  for (const LengthCase& c : cases) {
    SCOPED_TRACE(c.contentLength == nullptr ? "(unset)" : c.contentLength);
    for (const char* name : {"page", "x"}) removeVariable(name);
    removeVariable("CONTENT_LENGTH");
    setVariable("REQUEST_METHOD", "POST");
    if (c.contentLength != nullptr) {
      ASSERT_EQ(setenv("CONTENT_LENGTH", c.contentLength, 1), 0);
    }
    feedStandardInput(body);
    std::string entryPoint;
    readInto(entryPoint);
    EXPECT_EQ(entryPoint, c.entryPoint);
    // The entry point is empty for a refused length and for a short body alike; what is left on
    // standard input tells the two apart.
    EXPECT_EQ(restOfStandardInput(), c.rest);
  }
}

TEST_F(RequestParametersTest, ParseContentLength) {
  struct ParseCase {
    const char* text;
    std::string expected;  // the length, or "none" when no body is read
  };
  // "99999999999" passes the limit at its tenth digit, and the rest is skipped without being
  // added. Leading zeros add nothing, so "0002147483647" is still the largest length accepted. In
  // "\2405" the octal escape ends after three digits, leaving a "5" that is not reached.
  const ParseCase cases[] = {
      {"12", "12"},
      {" 12abc", "12"},
      {"+5", "5"},
      {"-1", "none"},
      {"abc", "0"},
      {"", "0"},
      {"+", "0"},
      {"-", "0"},
      {"-0", "0"},
      {"\v\f\r 7", "7"},
      {"1 2", "1"},
      {"2147483647", "2147483647"},
      {"2147483648", "none"},
      {"99999999999", "none"},
      {"-99999999999", "none"},
      {"0002147483647", "2147483647"},
      {"\2405", "0"},  // 0xA0 is not whitespace
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    // A successful parse cannot give a negative length, so finding -7 afterwards proves that a
    // refused text left the variable alone.
    std::int32_t length = -7;
    const bool read = parseContentLength(c.text, length);
    EXPECT_EQ(read ? std::to_string(length) : "none", c.expected);
    if (!read) {
      EXPECT_EQ(length, -7);
    }
  }
}

TEST_F(RequestParametersTest, BodyZeroByteEndsTheText) {
  setVariable("REQUEST_METHOD", "POST");
  // The explicit 16 keeps the zero byte and what follows it in the string. All 16 bytes are read,
  // but the split sees only "page=1&a=x".
  const std::string body("page=1&a=x\0y&b=2", 16);
  setVariable("CONTENT_LENGTH", std::to_string(body.size()));
  feedStandardInput(body);
  std::string entryPoint;
  EXPECT_EQ(readInto(entryPoint), 4);
  EXPECT_EQ(variablesOf({"page", "a", "b"}), "page=1 a=x b-");
}

TEST_F(RequestParametersTest, BodyIsTakenRaw) {
  setVariable("REQUEST_METHOD", "POST");
  const std::string body = "page=1\r\n&a=x\r\ny&b=\xe9\xff";
  setVariable("CONTENT_LENGTH", std::to_string(body.size()));
  feedStandardInput(body);
  std::string entryPoint;
  EXPECT_EQ(readInto(entryPoint), 4);
  EXPECT_EQ(variablesOf({"page", "a", "b"}), "page=1\r\n a=x\r\ny b=\xe9\xff");
}

TEST_F(RequestParametersTest, ShortBodyIsIgnoredWhole) {
  setVariable("REQUEST_METHOD", "POST");
  setVariable("CONTENT_LENGTH", "100");
  feedStandardInput("page=1&a=2");
  std::string entryPoint;
  // The 10 bytes that arrived contain complete pieces, but 100 were announced, so not even page is
  // assigned.
  EXPECT_EQ(readInto(entryPoint), 0);
  EXPECT_EQ(variablesOf({"page", "a"}), "page- a-");
}

TEST_F(RequestParametersTest, BodyReadingOnlyForPost) {
  // readBodyParameters checks the method itself.
  setVariable("REQUEST_METHOD", "GET");
  // The length fits the body exactly, which leaves the method as the only reason to read nothing.
  // The direct call matters too: readRequestParameters would have dropped these bytes.
  setVariable("CONTENT_LENGTH", "6");
  feedStandardInput("page=1");
  std::string entryPoint;
  readBodyParameters(entryPoint);
  EXPECT_EQ(entryPoint, "");
  EXPECT_EQ(restOfStandardInput(), "page=1");
}

TEST_F(RequestParametersTest, BodyOfOtherMethodsIsReadAndDropped) {
  // A server that hands the body through the socket it reads the answer from loses the answer when
  // the program ends with the body unread.
  for (const char* method : {"GET", "HEAD", "PUT", "get", ""}) {
    SCOPED_TRACE(method);
    for (const char* name : {"page", "drop"}) removeVariable(name);
    ASSERT_EQ(setenv("REQUEST_METHOD", method, 1), 0);
    setVariable("QUERY_STRING", "page=1");
    // "drop=body" is 9 bytes long, so exactly "&rest" must remain: the drop goes by the announced
    // length and not to the end of the input.
    setVariable("CONTENT_LENGTH", "9");
    feedStandardInput("drop=body&rest");
    std::string entryPoint;
    readInto(entryPoint);
    EXPECT_EQ(restOfStandardInput(), "&rest");
    EXPECT_EQ(variablesOf({"drop"}), "drop-");
  }
}

TEST_F(RequestParametersTest, HugeLengthWithShortBodyStaysSmall) {
  feedStandardInput("page=1");
  std::string body;
  EXPECT_FALSE(readRequestBody(2147483647, body));
  EXPECT_EQ(body, "page=1");
  // The buffer has to grow with the bytes that arrive; reserving the announced 2 GiB up front
  // would fail here.
  EXPECT_LT(body.capacity(), 1024u * 1024u);
}

TEST_F(RequestParametersTest, LargeBodyArrivingInPiecesIsReadWhole) {
  std::string big;
  // The numbered names make the pieces differ, so a chunk that is lost, repeated or out of place
  // changes the text.
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) {
    big.append("k").append(std::to_string(i)).append("=v&");
  }
  big += "page=end";
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(dup2(ends[0], 0), 0);
  ASSERT_EQ(close(ends[0]), 0);
  // A pipe holds far less than the body, so the reader sees it in many short reads.
  std::size_t sent = 0;
  bool trailingSent = false;
  // The writer needs its own thread: once the pipe is full, write blocks until readRequestBody on
  // this thread has made room.
  std::thread writer([&] {
    while (sent < big.size()) {
      const ssize_t n =
          write(ends[1], big.data() + sent, std::min<std::size_t>(big.size() - sent, 7000));
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    trailingSent = write(ends[1], "trailing", 8) == 8;
    close(ends[1]);
  });
  std::string body;
  const bool whole = readRequestBody(static_cast<std::int32_t>(big.size()), body);
  // Joined before `sent` and `trailingSent` are read, as both are plain variables that the writer
  // changes.
  writer.join();
  ASSERT_EQ(sent, big.size());
  ASSERT_TRUE(trailingSent);
  EXPECT_TRUE(whole);
  // Compared inside EXPECT_TRUE, so that a failure does not print two texts of 3 MiB.
  EXPECT_TRUE(body == big);
  EXPECT_EQ(restOfStandardInput(), "trailing");
}

// An empty handler is not the same as SIG_IGN: an ignored signal would not interrupt a blocked
// read at all.
void ignoreSignal(int) {}

TEST_F(RequestParametersTest, InterruptedReadIsRetried) {
  struct sigaction action = {};
  action.sa_handler = ignoreSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a blocked read returns EINTR
  struct sigaction previous = {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_EQ(dup2(ends[0], 0), 0);
  ASSERT_EQ(close(ends[0]), 0);
  // The signal is aimed at this thread, the one that reads; one sent to the whole process could be
  // delivered to the writer instead.
  const pthread_t reader = pthread_self();
  bool sent = false;
  // The signal arrives while the reader waits for the rest of the body.
  std::thread writer([&] {
    const bool first = write(ends[1], "pa", 2) == 2;
    // Gives the reader time to take "pa" and block again, so that the signal finds it waiting for
    // the remaining 4 of the 6 bytes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    pthread_kill(reader, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sent = first && write(ends[1], "ge=1", 4) == 4;
    close(ends[1]);
  });
  std::string body;
  const bool whole = readRequestBody(6, body);
  writer.join();
  // The old setting returns only after the join, when no signal can still be on its way; SIGUSR1's
  // default action would end the test program.
  sigaction(SIGUSR1, &previous, nullptr);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(whole);
  EXPECT_EQ(body, "page=1");
}

TEST_F(RequestParametersTest, ZeroAndNegativeLengthsReadNothing) {
  feedStandardInput("abc");
  std::string body = "old";
  // A length of 0 is a complete, empty body, while -1 is a failure. Both clear the old text, and
  // neither takes a byte from the input.
  EXPECT_TRUE(readRequestBody(0, body));
  EXPECT_EQ(body, "");
  body = "old";
  EXPECT_FALSE(readRequestBody(-1, body));
  EXPECT_EQ(body, "");
  EXPECT_EQ(restOfStandardInput(), "abc");
}

}  // namespace
