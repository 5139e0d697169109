// Tests for handing a request its body on standard input from inside the process.
#include "exec/request_body.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/process_state.h"

namespace {

class RequestBodyTest : public ProcessStateTest {};

TEST_F(RequestBodyTest, ProvidedBodyIsReadFromItsFirstByte) {
  const std::string body("who=Ada&zero=\0&end", 18);
  ASSERT_TRUE(provideRequestBody(body));
  std::string read;
  EXPECT_TRUE(readRequestBody(static_cast<std::int32_t>(body.size()), read));
  EXPECT_EQ(read, body);
  // Nothing follows it: a longer announced length finds the end.
  ASSERT_TRUE(provideRequestBody("short"));
  EXPECT_FALSE(readRequestBody(10, read));
  EXPECT_EQ(read, "short");
  ASSERT_TRUE(provideRequestBody(""));
  EXPECT_FALSE(readRequestBody(1, read));
}

}  // namespace
