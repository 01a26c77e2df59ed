// Server messages, and the values they are made of, from arbitrary bytes.
//
// Each decoder is run on the bytes: decodeServerMessage, decodeAXNode,
// decodeWindowInfo and decodeAXDeltaChange. Bytes that are not the type must
// be refused with DecodingError and nothing else. A value that decodes must be
// a fixed point of encode/decode: encode(decode(encode(x))) is the very text
// encode(x). Comparing text rather than values also covers the WindowInfo
// fields its operator== leaves out on purpose. Encoding can only throw for a
// non-finite float, which no JSON text can produce, so any exception there is
// a fault too.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "CorvaneAgent/AXNode.h"
#include "CorvaneAgent/ProtocolMessages.h"

namespace {

[[noreturn]] void fail(const char* type, const char* what, std::string_view input,
                       std::string_view encoded, std::string_view again = {},
                       const char* detail = "") {
  std::fprintf(stderr, "\n*** %s round trip: %s %s\n", type, what, detail);
  std::fprintf(stderr, "input (%zu bytes):   %.*s\n", input.size(), static_cast<int>(input.size()),
               input.data());
  std::fprintf(stderr, "encoded (%zu bytes): %.*s\n", encoded.size(),
               static_cast<int>(encoded.size()), encoded.data());
  if (!again.empty()) {
    std::size_t at = 0;
    while (at < again.size() && at < encoded.size() && again[at] == encoded[at]) ++at;
    std::fprintf(stderr, "again (%zu bytes):   %.*s\nfirst difference at offset %zu\n",
                 again.size(), static_cast<int>(again.size()), again.data(), at);
  }
  __builtin_trap();
}

template <typename Decode>
void checkRoundTrip(const char* type, std::string_view input, Decode decode) {
  using Value = decltype(decode(input));
  std::optional<Value> first;
  try {
    first.emplace(decode(input));
  } catch (const corvane::DecodingError&) {
    return;
  }

  std::string encoded;
  try {
    encoded = corvane::encodeJSON(*first);
  } catch (const std::exception& error) {
    fail(type, "encoding a decoded value threw:", input, encoded, {}, error.what());
  }

  std::string again;
  try {
    again = corvane::encodeJSON(decode(encoded));
  } catch (const std::exception& error) {
    fail(type, "decoding and encoding our own encoding threw:", input, encoded, {}, error.what());
  }
  if (again != encoded) fail(type, "our own encoding does not read back", input, encoded, again);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  checkRoundTrip("ServerMessage", input,
                 [](std::string_view json) { return corvane::decodeServerMessage(json); });
  checkRoundTrip("AXNode", input,
                 [](std::string_view json) { return corvane::decodeAXNode(json); });
  checkRoundTrip("WindowInfo", input,
                 [](std::string_view json) { return corvane::decodeWindowInfo(json); });
  checkRoundTrip("AXDeltaChange", input,
                 [](std::string_view json) { return corvane::decodeAXDeltaChange(json); });
  return 0;
}
