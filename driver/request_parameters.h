// Takes the CGI request's parameters into the variable store and names the entry point: for GET
// from QUERY_STRING, for POST from the body on standard input. Parameters are taken byte for byte,
// with no decoding of escapes and no trimming.
#ifndef QUILLMERE_DRIVER_REQUEST_PARAMETERS_H_
#define QUILLMERE_DRIVER_REQUEST_PARAMETERS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// What REQUEST_METHOD asks for, compared byte for byte (upper case, no blanks). Unset covers an
// empty value too.
enum class RequestMethod { Unset, Get, Head, Post, Other };

// The request's method as REQUEST_METHOD holds it now.
RequestMethod requestMethod();

// Takes the request's parameters: readBodyParameters when REQUEST_METHOD is exactly "POST",
// readQueryParameters when it is exactly "GET" or "HEAD" (a HEAD is a GET whose answer the web
// server sends without its body), and none otherwise. Yields the entry-point name, the name of the
// first parameter whose name is not empty; nothing when the request names none or memory for its
// parameters ran out (the parameters taken before that stay assigned). For any method but POST,
// the body (up to CONTENT_LENGTH bytes of standard input, when that reads as a length) is read and
// dropped.
std::optional<std::string> readRequestParameters();

// The GET and HEAD case: applyParameterText on the value of QUERY_STRING, if that variable exists.
// QUERY_STRING keeps its value unless a parameter of that name assigns it.
void readQueryParameters(std::string& entryPointName);

// The POST case. Goes on only when REQUEST_METHOD is exactly "POST" and CONTENT_LENGTH exists and
// reads as a length (parseContentLength). Then reads that many bytes of standard input and, only if
// all of them arrived, runs applyParameterText on them; a shorter body is ignored whole.
// QUERY_STRING is never read.
void readBodyParameters(std::string& entryPointName);

// Reads a CONTENT_LENGTH text: leading whitespace, one optional "+" or "-", then decimal digits up
// to the first byte that is not one; anything after them is ignored, and no digits read as 0.
// Yields false, leaving `length` alone, when the number is negative or its digits exceed the signed
// 32-bit range: no body is read then. Otherwise sets `length` and yields true.
bool parseContentLength(std::string_view text, std::int32_t& length);

// Splits `text`, up to its first zero byte, at every "&" into pieces, and each piece at its first
// "=" into a name and a value (a piece without "=" is a name with an empty value). A piece with an
// empty name is skipped. Every other piece, in order, is assigned with setVariable(name, value) as
// a request value (VariableOrigin::Request), so an empty value removes the variable. If
// `entryPointName` is empty, the first name assigned is copied into it. The split works on a
// private copy made at the start, so neither the assignments (one to QUERY_STRING included) nor the
// caller's text are affected.
void applyParameterText(std::string_view text, std::string& entryPointName);

#endif  // QUILLMERE_DRIVER_REQUEST_PARAMETERS_H_
