#include "CorvaneAgent/TLSManager.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "CorvaneAgent/TLSContext.h"

namespace corvane {
namespace fs = std::filesystem;

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

fs::path defaultCertDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return fs::path(home) / ".corvane";
  }
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return fs::path(result->pw_dir) / ".corvane";
  }
  return fs::path(".corvane");
}

// The oldest queued OpenSSL error as text, and the queue emptied.
std::string takeOpenSSLError() {
  unsigned long code = ERR_get_error();
  std::string text = "unknown error";
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text = buffer;
  }
  ERR_clear_error();
  return text;
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream content;
  content << in.rdbuf();
  if (in.bad()) throw std::runtime_error("cannot read " + path.string());
  return content.str();
}

using BIOPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

BIOPtr memoryBIO(const std::string& text) {
  BIOPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio) throw std::runtime_error("out of memory");
  return bio;
}

// Throws unless `pem` holds at least one certificate.
void checkCertificateChain(const std::string& pem, const fs::path& path) {
  ERR_clear_error();
  BIOPtr bio = memoryBIO(pem);
  int count = 0;
  while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++count;
  }
  if (count == 0) {
    throw std::runtime_error("cannot parse certificate " + path.string() + ": " + takeOpenSSLError());
  }
  ERR_clear_error();  // the end-of-input error after the last certificate
}

// Throws unless `pem` holds a private key (a parameters block before it is skipped).
void checkPrivateKey(const std::string& pem, const fs::path& path) {
  ERR_clear_error();
  BIOPtr bio = memoryBIO(pem);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  if (key == nullptr) {
    throw std::runtime_error("cannot parse private key " + path.string() + ": " + takeOpenSSLError());
  }
  EVP_PKEY_free(key);
}

void removeIfPresent(const fs::path& path) {
  std::error_code error;
  fs::remove(path, error);
  if (error) throw fs::filesystem_error("cannot remove file", path, error);
}

// Makes `dir` (and missing parents) with the last component private to its owner.
void makePrivateDirectory(const fs::path& dir) {
  if (dir.has_parent_path()) {
    std::error_code error;
    fs::create_directories(dir.parent_path(), error);
    if (error) throw fs::filesystem_error("cannot create directory", dir.parent_path(), error);
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int code = errno;
    if (code != EEXIST) {
      throw fs::filesystem_error("cannot create directory", dir, std::error_code(code, std::generic_category()));
    }
    std::error_code error;
    if (!fs::is_directory(dir, error)) {
      throw fs::filesystem_error("not a directory", dir, std::make_error_code(std::errc::not_a_directory));
    }
    if (::chmod(dir.c_str(), 0700) != 0) {
      throw fs::filesystem_error("cannot restrict directory", dir,
                                 std::error_code(errno, std::generic_category()));
    }
  }
}

int alpnSelect(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* offered,
               unsigned int offeredLength, void* arg) {
  const auto* wire = static_cast<const std::string*>(arg);
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outLength, reinterpret_cast<const unsigned char*>(wire->data()),
                            static_cast<unsigned int>(wire->size()), offered,
                            offeredLength) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

// ---- addresses ----------------------------------------------------------------

std::vector<InterfaceAddress> listIPv4Addresses() {
  std::vector<InterfaceAddress> result;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return result;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_name == nullptr || entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    char host[NI_MAXHOST];
    if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
      continue;
    }
    result.push_back({entry->ifa_name, host});
  }
  freeifaddrs(list);
  return result;
}

std::optional<std::string> pickAddress(const std::vector<InterfaceAddress>& addresses,
                                       const std::vector<std::string>& namePrefixes,
                                       std::string_view addressPrefix) {
  for (const auto& entry : addresses) {
    bool nameMatches = false;
    for (const auto& prefix : namePrefixes) {
      if (!prefix.empty() && startsWith(entry.name, prefix)) nameMatches = true;
    }
    if (nameMatches && !entry.ipv4.empty() && startsWith(entry.ipv4, addressPrefix)) return entry.ipv4;
  }
  return std::nullopt;
}

std::string buildSAN(const std::optional<std::string>& lanAddress,
                     const std::optional<std::string>& tailscaleAddress) {
  std::string san = "DNS:localhost";
  if (lanAddress) san += ",IP:" + *lanAddress;
  if (tailscaleAddress) san += ",IP:" + *tailscaleAddress;
  san += ",IP:127.0.0.1";
  return san;
}

// ---- child processes ------------------------------------------------------------

int runProgram(const fs::path& program, const std::vector<std::string>& arguments, bool ownerOnlyFiles) {
  // Everything the child needs is prepared before fork: after it, the child
  // only makes async-signal-safe calls.
  std::string programPath = program.string();
  std::vector<std::string> argStorage;
  argStorage.reserve(arguments.size() + 1);
  argStorage.push_back(programPath);
  argStorage.insert(argStorage.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& arg : argStorage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int errorPipe[2];
  if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot launch " + programPath);
  }
  pid_t pid = ::fork();
  if (pid < 0) {
    int code = errno;
    ::close(errorPipe[0]);
    ::close(errorPipe[1]);
    throw std::system_error(code, std::generic_category(), "cannot launch " + programPath);
  }
  if (pid == 0) {
    ::close(errorPipe[0]);
    if (ownerOnlyFiles) ::umask(077);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      if (null > STDERR_FILENO) ::close(null);
    }
    ::execv(argv[0], argv.data());
    int code = errno;
    ssize_t ignored = ::write(errorPipe[1], &code, sizeof code);
    (void)ignored;
    ::_exit(127);
  }
  ::close(errorPipe[1]);
  int launchError = 0;
  ssize_t got;
  do {
    got = ::read(errorPipe[0], &launchError, sizeof launchError);
  } while (got < 0 && errno == EINTR);
  ::close(errorPipe[0]);

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof launchError)) {
    throw std::system_error(launchError, std::generic_category(), "cannot launch " + programPath);
  }
  if (waited < 0) {
    throw std::system_error(errno, std::generic_category(), "cannot wait for " + programPath);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// ---- TLSManager -----------------------------------------------------------------

TLSManager::TLSManager(std::optional<fs::path> certDir, InterfaceNaming naming, fs::path opensslPath)
    : certDir_(certDir ? std::move(*certDir) : defaultCertDir()),
      naming_(std::move(naming)),
      opensslPath_(std::move(opensslPath)) {}

std::optional<std::string> TLSManager::lanIPAddress() {
  return pickAddress(listIPv4Addresses(), naming_.lanPrefixes);
}

std::optional<std::string> TLSManager::tailscaleIPAddress() {
  return pickAddress(listIPv4Addresses(), naming_.tailscalePrefixes, "100.");
}

std::string TLSManager::buildSAN() {
  auto addresses = listIPv4Addresses();
  return corvane::buildSAN(pickAddress(addresses, naming_.lanPrefixes),
                           pickAddress(addresses, naming_.tailscalePrefixes, "100."));
}

void TLSManager::generateSelfSignedCert() {
  makePrivateDirectory(certDir_);
  const fs::path key = keyPath();
  const fs::path cert = certPath();
  // Fresh files: openssl keeps the mode of a file it overwrites.
  removeIfPresent(key);
  removeIfPresent(cert);

  if (runProgram(opensslPath_, {"ecparam", "-genkey", "-name", "prime256v1", "-out", key.string()},
                 /*ownerOnlyFiles=*/true) != 0) {
    throw TLSError();
  }
  if (runProgram(opensslPath_,
                 {"req", "-new", "-x509", "-key", key.string(), "-out", cert.string(), "-days", "365", "-subj",
                  "/CN=Corvane/O=Corvane", "-addext", "subjectAltName=" + buildSAN()},
                 /*ownerOnlyFiles=*/false) != 0) {
    throw TLSError();
  }
}

ServerTLSConfig TLSManager::tlsConfiguration() {
  const fs::path cert = certPath();
  const fs::path key = keyPath();
  {
    std::lock_guard lock(generationMutex_);
    std::error_code error;
    if (!fs::exists(cert, error) || !fs::exists(key, error)) generateSelfSignedCert();
  }
  ServerTLSConfig config;
  config.certificateChainPEM = readFile(cert);
  checkCertificateChain(config.certificateChainPEM, cert);
  config.privateKeyPEM = readFile(key);
  checkPrivateKey(config.privateKeyPEM, key);
  config.alpnProtocols = {"http/1.1"};
  return config;
}

// ---- server context -------------------------------------------------------------

std::shared_ptr<boost::asio::ssl::context> makeServerSSLContext(const ServerTLSConfig& config) {
  namespace ssl = boost::asio::ssl;
  // The ALPN wire list lives as long as the context that points at it.
  struct Holder {
    ssl::context context{ssl::context::tls_server};
    std::string alpnWire;
  };
  auto holder = std::make_shared<Holder>();
  SSL_CTX* native = holder->context.native_handle();

  holder->context.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                              ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                              ssl::context::single_dh_use);
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(native,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384") != 1 ||
      SSL_CTX_set_ciphersuites(native,
                               "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384") != 1) {
    throw std::runtime_error("cannot configure TLS: " + takeOpenSSLError());
  }

  boost::system::error_code error;
  holder->context.use_certificate_chain(
      boost::asio::buffer(config.certificateChainPEM.data(), config.certificateChainPEM.size()), error);
  if (error) throw std::runtime_error("cannot use certificate chain: " + error.message());
  holder->context.use_private_key(boost::asio::buffer(config.privateKeyPEM.data(), config.privateKeyPEM.size()),
                                  ssl::context::pem, error);
  if (error) throw std::runtime_error("cannot use private key: " + error.message());
  if (SSL_CTX_check_private_key(native) != 1) {
    throw std::runtime_error("private key does not match the certificate: " + takeOpenSSLError());
  }

  for (const auto& protocol : config.alpnProtocols) {
    if (protocol.empty() || protocol.size() > 255) continue;
    holder->alpnWire += static_cast<char>(protocol.size());
    holder->alpnWire += protocol;
  }
  if (!holder->alpnWire.empty()) SSL_CTX_set_alpn_select_cb(native, &alpnSelect, &holder->alpnWire);

  return std::shared_ptr<ssl::context>(holder, &holder->context);
}

}  // namespace corvane
