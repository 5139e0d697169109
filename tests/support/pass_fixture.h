// A request context for tests that run passes and the pass loop inside the test process.
#ifndef QUILLMERE_TESTS_SUPPORT_PASS_FIXTURE_H_
#define QUILLMERE_TESTS_SUPPORT_PASS_FIXTURE_H_

#include <string>

#include "driver/main_flow.h"

// The default settings (with `scriptCommand` in place of SCRIPT_PERL), the working directory at
// the bottom of the directory stack, and no recorded launch values: scripts see the store as it
// stands.
struct PassFixture {
  explicit PassFixture(std::string scriptCommand = "SCRIPT_PERL");
  PassFixture(const PassFixture&) = delete;
  PassFixture& operator=(const PassFixture&) = delete;

  RequestContext request;
  PassContext context;
};

#endif  // QUILLMERE_TESTS_SUPPORT_PASS_FIXTURE_H_
