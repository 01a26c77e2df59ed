#pragma once

// The agent's own certificate and the addresses a phone can reach it on.
// The certificate is made once with the openssl command-line tool and kept,
// with its key, in a directory of the user's (by default $HOME/.corvane).

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneAgent/SessionServices.h"

namespace corvane {

// One IPv4 address of one network interface, as the system lists it.
struct InterfaceAddress {
  std::string name;
  std::string ipv4;  // dotted decimal
  bool operator==(const InterfaceAddress&) const = default;
};

// Which interfaces count as the local network and which as Tailscale.
struct InterfaceNaming {
  std::vector<std::string> lanPrefixes{"en", "eth", "wl"};
  std::vector<std::string> tailscalePrefixes{"tailscale0"};
  bool operator==(const InterfaceNaming&) const = default;
};

// The IPv4 addresses of the machine's interfaces in the order the system
// lists them; empty when the list cannot be read.
std::vector<InterfaceAddress> listIPv4Addresses();

// The first entry whose interface name begins with one of `namePrefixes` and
// whose address begins with `addressPrefix` (empty: any address).
std::optional<std::string> pickAddress(const std::vector<InterfaceAddress>& addresses,
                                       const std::vector<std::string>& namePrefixes,
                                       std::string_view addressPrefix = {});

// "DNS:localhost", then each present address as "IP:...", then "IP:127.0.0.1",
// joined by commas.
std::string buildSAN(const std::optional<std::string>& lanAddress,
                     const std::optional<std::string>& tailscaleAddress);

// Runs `program` with `arguments` (no shell), its output sent to the null
// device, and waits for it. With `ownerOnlyFiles` the child creates files
// readable by its owner only (umask 077). Returns the exit status (128 + the
// signal number when a signal ended it); throws std::system_error when the
// program cannot be started.
int runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               bool ownerOnlyFiles);

class TLSManager : public TLSManagerService {
 public:
  // `certDir` defaults to $HOME/.corvane (the home directory of the user's
  // password entry when HOME is unset).
  explicit TLSManager(std::optional<std::filesystem::path> certDir = std::nullopt,
                      InterfaceNaming naming = {},
                      std::filesystem::path opensslPath = "/usr/bin/openssl");

  // Makes the certificate first when either file is missing. Throws TLSError
  // when openssl fails, std::system_error when it cannot be started,
  // std::filesystem::filesystem_error for the directory, and
  // std::runtime_error when a PEM file cannot be read or parsed.
  ServerTLSConfig tlsConfiguration() override;
  std::optional<std::string> lanIPAddress() override;
  std::optional<std::string> tailscaleIPAddress() override;

  // Always makes a new key and certificate, replacing the files. Throws as
  // tlsConfiguration().
  void generateSelfSignedCert();
  // The subject alternative names for the present addresses.
  std::string buildSAN();

  const std::filesystem::path& certDir() const { return certDir_; }
  std::filesystem::path certPath() const { return certDir_ / "cert.pem"; }
  std::filesystem::path keyPath() const { return certDir_ / "key.pem"; }

 private:
  std::filesystem::path certDir_;
  InterfaceNaming naming_;
  std::filesystem::path opensslPath_;
  std::mutex generationMutex_;
};

}  // namespace corvane
