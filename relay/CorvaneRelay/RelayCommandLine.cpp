#include "CorvaneRelay/RelayCommandLine.h"

#include <charconv>

#include <boost/asio/ip/address.hpp>

namespace corvane::relay {
namespace {

template <typename T>
std::optional<T> number(const std::string& text, T min, T max) {
  T value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || value < min || value > max) return std::nullopt;
  return value;
}

}  // namespace

RelayCommandLineResult parseRelayCommandLine(const std::vector<std::string>& args) {
  RelayCommandLineResult result;
  auto fail = [&result](std::string why) {
    result.error = std::move(why);
    return result;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      result.help = true;
      return result;
    }
    if (i + 1 >= args.size()) return fail(arg.starts_with("--") ? arg + " needs a value" : "unknown option " + arg);
    const std::string& value = args[++i];
    if (arg == "--port") {
      auto port = number<unsigned>(value, 0, 65535);
      if (!port) return fail("--port takes a number from 0 to 65535");
      result.values.port = static_cast<std::uint16_t>(*port);
    } else if (arg == "--bind") {
      boost::system::error_code error;
      boost::asio::ip::make_address(value, error);
      if (error) return fail("--bind takes an IP address");
      result.values.bindAddress = value;
    } else if (arg == "--tls-cert") {
      result.values.tlsCert = value;
    } else if (arg == "--tls-key") {
      result.values.tlsKey = value;
    } else if (arg == "--web") {
      result.values.webRoot = value;
    } else if (arg == "--max-connections") {
      auto count = number<std::size_t>(value, 1, 10'000'000);
      if (!count) return fail("--max-connections takes a positive number");
      result.values.maxConnections = *count;
    } else {
      return fail("unknown option " + arg);
    }
  }
  if (result.values.tlsCert.has_value() != result.values.tlsKey.has_value()) {
    return fail("--tls-cert and --tls-key go together");
  }
  return result;
}

}  // namespace corvane::relay
