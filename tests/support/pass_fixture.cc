// The request context tests run passes with.
#include "tests/support/pass_fixture.h"

#include <cstdint>
#include <memory>

namespace {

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

FilePointer fileHolding(const std::string& bytes) {
  FilePointer file = createTemporaryFile();
  if (!file) return file;
  std::fwrite(bytes.data(), 1, bytes.size(), file.get());
  std::fflush(file.get());
  return file;
}

std::string contentOf(std::FILE* file) {
  std::unique_ptr<unsigned char[]> bytes;
  const std::int64_t length = readWholeFile(file, bytes, std::int64_t{1} << 31);
  return length <= 0 ? std::string() : std::string(reinterpret_cast<char*>(bytes.get()), length);
}
