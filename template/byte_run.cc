// The byte-at-a-time form of the run search, kept as the reference for the eight-byte one.
#include "template/byte_run.h"

std::int32_t lastOfRunByByte(const unsigned char* bytes, std::int32_t i, std::int32_t last,
                             const RunStops& stops) {
  while (i < last && !stops.ends[bytes[i + 1]]) ++i;
  return i;
}
