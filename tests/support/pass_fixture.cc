// The request context tests run passes with.
#include "tests/support/pass_fixture.h"

#include <utility>

namespace {

// Builds by hand the request that PassFixture owns; its context is made from that member, so
// request must stay declared before context to be initialised first.
RequestContext testRequest(std::string scriptCommand) {
  RequestContext request;
  request.settings.scriptCommand = std::move(scriptCommand);
  recordStartDirectory(request.directories);
  request.temporaryDirectory = "/tmp";
  return request;
}

}  // namespace

PassFixture::PassFixture(std::string scriptCommand)
    : request(testRequest(std::move(scriptCommand))), context(passContextOf(request)) {}
