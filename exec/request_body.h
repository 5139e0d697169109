// Reads a POST request's body from standard input, raw, with no line-end translation.
#ifndef QUILLMERE_EXEC_REQUEST_BODY_H_
#define QUILLMERE_EXEC_REQUEST_BODY_H_

#include <cstdint>
#include <string>
#include <string_view>

// Reads descriptor 0 until `length` bytes have arrived or the input ends (end of file, or a read
// error other than an interrupted call, which is retried), and never reads beyond `length` bytes.
// `body` is replaced by the bytes that arrived, every byte value included. Yields true only when
// exactly `length` bytes arrived; a `length` of 0 reads nothing and yields true, a negative one
// reads nothing and yields false. The buffer grows with the bytes that arrive, so a large `length`
// with a short input costs only what arrives.
bool readRequestBody(std::int32_t length, std::string& body);

// Reads and drops up to `length` bytes of descriptor 0, stopping early at the end of the input or
// a read error other than an interrupted call. Holds no more than one small buffer whatever
// `length` is; a `length` of 0 or less reads nothing.
void discardRequestBody(std::int32_t length);

// Makes descriptor 0 an anonymous file that holds `body`, read from its first byte, in place of
// whatever it was: for a tool that runs a request in its own process, as a web server would hand
// the request its body. False, with descriptor 0 as it was, when the file cannot be made or filled.
bool provideRequestBody(std::string_view body);

#endif  // QUILLMERE_EXEC_REQUEST_BODY_H_
