// Client messages from arbitrary bytes.
//
// Bytes that are not a client message must be refused with DecodingError and
// nothing else. A message that decodes must survive encoding and decoding
// again unchanged: the agent echoes values it was sent, and the web client
// relies on reading back what it wrote. Encoding can only throw for a
// non-finite float, which no JSON text can produce, so any exception there is
// a fault too.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneAgent/ProtocolMessages.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, std::string_view encoded,
                       const char* detail = "") {
  std::fprintf(stderr, "\n*** client message round trip: %s %s\n", what, detail);
  std::fprintf(stderr, "input (%zu bytes):   %.*s\n", input.size(), static_cast<int>(input.size()),
               input.data());
  std::fprintf(stderr, "encoded (%zu bytes): %.*s\n", encoded.size(),
               static_cast<int>(encoded.size()), encoded.data());
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);

  std::optional<corvane::ClientMessage> first;
  try {
    first = corvane::decodeClientMessage(input);
  } catch (const corvane::DecodingError&) {
    return 0;
  }

  std::string encoded;
  try {
    encoded = corvane::encodeJSON(*first);
  } catch (const std::exception& error) {
    fail("encoding a decoded message threw:", input, encoded, error.what());
  }

  std::optional<corvane::ClientMessage> second;
  try {
    second = corvane::decodeClientMessage(encoded);
  } catch (const std::exception& error) {
    fail("decoding our own encoding threw:", input, encoded, error.what());
  }

  if (!(*second == *first)) fail("decoding our own encoding gave another message", input, encoded);
  if (second->type() != first->type()) fail("the type changed", input, encoded);
  return 0;
}
