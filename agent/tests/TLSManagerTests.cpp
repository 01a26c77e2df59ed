#include "CorvaneAgent/TLSManager.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ssl.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "CorvaneAgent/TLSContext.h"

namespace corvane {
namespace {
namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

unsigned permissions(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

std::string nameText(X509_NAME* name) {
  char buffer[256];
  X509_NAME_oneline(name, buffer, sizeof buffer);
  return buffer;
}

// The certificate's subject alternative names as "DNS:...,IP:..." text.
std::string sanText(X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return {};
  std::string text;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (!text.empty()) text += ',';
    if (name->type == GEN_DNS) {
      text += "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                                   ASN1_STRING_length(name->d.dNSName));
    } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
      const unsigned char* b = ASN1_STRING_get0_data(name->d.iPAddress);
      text += "IP:" + std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
              std::to_string(b[3]);
    } else {
      text += "other";
    }
  }
  GENERAL_NAMES_free(names);
  return text;
}

class TLSManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvane-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ / "home" / ".corvane";
    // A permissive umask: the key must still be private.
    oldUmask_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(oldUmask_);
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path root_;
  fs::path dir_;
  mode_t oldUmask_ = 0;
};

TEST_F(TLSManagerTest, CreatesPrivateKeyAndSelfSignedCertificate) {
  TLSManager manager(dir_);
  ServerTLSConfig config = manager.tlsConfiguration();

  EXPECT_EQ(manager.certPath(), dir_ / "cert.pem");
  EXPECT_EQ(manager.keyPath(), dir_ / "key.pem");
  EXPECT_EQ(permissions(dir_), 0700u);
  EXPECT_EQ(permissions(manager.keyPath()), 0600u);
  EXPECT_EQ(config.certificateChainPEM, readAll(manager.certPath()));
  EXPECT_EQ(config.privateKeyPEM, readAll(manager.keyPath()));
  EXPECT_EQ(config.alpnProtocols, std::vector<std::string>{"http/1.1"});

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(config.certificateChainPEM.data(), static_cast<int>(config.certificateChainPEM.size())),
      &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                   &X509_free);
  ASSERT_TRUE(cert);
  EXPECT_EQ(nameText(X509_get_subject_name(cert.get())), "/CN=Corvane/O=Corvane");
  EXPECT_EQ(nameText(X509_get_issuer_name(cert.get())), "/CN=Corvane/O=Corvane");
  EXPECT_EQ(sanText(cert.get()), manager.buildSAN());
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())), 1);
  EXPECT_EQ(days, 365);

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(X509_get_pubkey(cert.get()), &EVP_PKEY_free);
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_base_id(key.get()), EVP_PKEY_EC);
  EXPECT_TRUE(EVP_PKEY_is_a(key.get(), "EC"));
}

TEST_F(TLSManagerTest, ReusesThePairAndRemakesBothWhenOneIsMissing) {
  TLSManager manager(dir_);
  ServerTLSConfig first = manager.tlsConfiguration();
  EXPECT_EQ(manager.tlsConfiguration(), first);

  // A key left over without its certificate, readable by anyone: both are
  // made again and the new key is private.
  fs::remove(manager.certPath());
  fs::permissions(manager.keyPath(), fs::perms(0644));
  ServerTLSConfig second = manager.tlsConfiguration();
  EXPECT_NE(second.privateKeyPEM, first.privateKeyPEM);
  EXPECT_NE(second.certificateChainPEM, first.certificateChainPEM);
  EXPECT_EQ(permissions(manager.keyPath()), 0600u);

  // Files present but unusable are reported, not replaced.
  std::ofstream(manager.certPath()) << "not a certificate\n";
  EXPECT_THROW(manager.tlsConfiguration(), std::runtime_error);
  EXPECT_EQ(readAll(manager.certPath()), "not a certificate\n");
}

TEST_F(TLSManagerTest, FailingOrMissingOpensslIsReported) {
  TLSManager failing(dir_, {}, "/bin/false");
  EXPECT_THROW(failing.tlsConfiguration(), TLSError);

  TLSManager missing(dir_, {}, root_ / "no-such-openssl");
  try {
    missing.tlsConfiguration();
    FAIL() << "expected a launch error";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

TEST(TLSAddressTest, PicksTheFirstMatchingInterface) {
  const std::vector<std::string> lan{"en", "eth", "wl"};
  const std::vector<std::string> tailscale{"tailscale0"};
  struct Case {
    const char* name;
    std::vector<InterfaceAddress> addresses;
    std::optional<std::string> lan;
    std::optional<std::string> tailscale;
  };
  const std::vector<Case> cases = {
      {"loopback only", {{"lo", "127.0.0.1"}}, std::nullopt, std::nullopt},
      {"first listed wins", {{"lo", "127.0.0.1"}, {"eth1", "10.0.0.2"}, {"en0", "192.168.1.5"}}, "10.0.0.2",
       std::nullopt},
      {"wireless", {{"docker0", "172.17.0.1"}, {"wlp2s0", "192.168.1.9"}}, "192.168.1.9", std::nullopt},
      {"prefix, not substring", {{"veth12", "172.18.0.1"}, {"br-eth", "172.19.0.1"}}, std::nullopt, std::nullopt},
      {"tailscale needs 100.", {{"tailscale0", "10.8.0.2"}}, std::nullopt, std::nullopt},
      {"tailscale", {{"eth0", "10.0.0.2"}, {"tailscale0", "100.101.102.103"}}, "10.0.0.2", "100.101.102.103"},
      {"100. elsewhere is not tailscale", {{"eth0", "100.64.0.1"}}, "100.64.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pickAddress(c.addresses, lan), c.lan) << c.name;
    EXPECT_EQ(pickAddress(c.addresses, tailscale, "100."), c.tailscale) << c.name;
  }
  EXPECT_EQ(buildSAN(std::nullopt, std::nullopt), "DNS:localhost,IP:127.0.0.1");
  EXPECT_EQ(buildSAN("10.0.0.2", std::nullopt), "DNS:localhost,IP:10.0.0.2,IP:127.0.0.1");
  EXPECT_EQ(buildSAN("10.0.0.2", "100.1.2.3"), "DNS:localhost,IP:10.0.0.2,IP:100.1.2.3,IP:127.0.0.1");

  // The real list holds only IPv4 entries, loopback among them.
  auto real = listIPv4Addresses();
  EXPECT_EQ(pickAddress(real, {"lo"}), "127.0.0.1");
}

// A TLS handshake between the server context and a client over a socket pair.
struct HandshakeResult {
  boost::system::error_code client;
  boost::system::error_code server;
  std::string alpn;
  std::string version;
};

HandshakeResult handshake(boost::asio::ssl::context& serverContext, boost::asio::ssl::context& clientContext,
                          const std::vector<std::string>& offeredProtocols) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ssl::stream<asio::local::stream_protocol::socket> server(io, serverContext);
  asio::ssl::stream<asio::local::stream_protocol::socket> client(io, clientContext);
  asio::local::connect_pair(server.next_layer(), client.next_layer());
  std::string wire;
  for (const auto& protocol : offeredProtocols) wire += static_cast<char>(protocol.size()) + protocol;
  SSL_set_alpn_protos(client.native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                      static_cast<unsigned>(wire.size()));
  SSL_set_tlsext_host_name(client.native_handle(), "localhost");
  SSL_set1_host(client.native_handle(), "localhost");

  HandshakeResult result;
  server.async_handshake(asio::ssl::stream_base::server, [&](boost::system::error_code ec) {
    result.server = ec;
    if (ec) server.next_layer().close();
  });
  client.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code ec) {
    result.client = ec;
    if (ec) client.next_layer().close();
  });
  io.run_for(std::chrono::seconds(10));
  const unsigned char* selected = nullptr;
  unsigned length = 0;
  SSL_get0_alpn_selected(client.native_handle(), &selected, &length);
  if (selected != nullptr) result.alpn.assign(reinterpret_cast<const char*>(selected), length);
  result.version = SSL_get_version(client.native_handle());
  return result;
}

TEST_F(TLSManagerTest, ServerContextNegotiatesHttp11OverForwardSecretTLS) {
  namespace ssl = boost::asio::ssl;
  TLSManager manager(dir_);
  auto serverContext = makeServerSSLContext(manager.tlsConfiguration());

  // A client that trusts the self-signed certificate and checks "localhost".
  ssl::context trusting(ssl::context::tls_client);
  trusting.load_verify_file(manager.certPath().string());
  trusting.set_verify_mode(ssl::verify_peer);
  auto ok = handshake(*serverContext, trusting, {"h2", "http/1.1"});
  EXPECT_FALSE(ok.client) << ok.client.message();
  EXPECT_FALSE(ok.server) << ok.server.message();
  EXPECT_EQ(ok.alpn, "http/1.1");
  EXPECT_EQ(ok.version, "TLSv1.3");

  // TLS 1.2 with a forward-secret AEAD suite is accepted.
  ssl::context tls12(ssl::context::tls_client);
  SSL_CTX_set_max_proto_version(tls12.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(tls12.native_handle(), "ECDHE-ECDSA-CHACHA20-POLY1305");
  auto chacha = handshake(*serverContext, tls12, {"http/1.1"});
  EXPECT_FALSE(chacha.client) << chacha.client.message();
  EXPECT_EQ(chacha.version, "TLSv1.2");

  // Refused: suites without forward secrecy or AEAD, and TLS 1.1.
  ssl::context staticRSA(ssl::context::tls_client);
  SSL_CTX_set_max_proto_version(staticRSA.native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_cipher_list(staticRSA.native_handle(), "ECDHE-ECDSA-AES128-SHA256:AES128-GCM-SHA256");
  EXPECT_TRUE(handshake(*serverContext, staticRSA, {"http/1.1"}).server);

  ssl::context tls11(ssl::context::tls_client);
  SSL_CTX_set_security_level(tls11.native_handle(), 0);
  SSL_CTX_set_min_proto_version(tls11.native_handle(), TLS1_VERSION);
  SSL_CTX_set_max_proto_version(tls11.native_handle(), TLS1_1_VERSION);
  EXPECT_TRUE(handshake(*serverContext, tls11, {"http/1.1"}).server);

  // A key that does not belong to the chain is refused at once.
  ServerTLSConfig mismatched = manager.tlsConfiguration();
  TLSManager other(root_ / "other");
  mismatched.privateKeyPEM = other.tlsConfiguration().privateKeyPEM;
  EXPECT_THROW(makeServerSSLContext(mismatched), std::runtime_error);
}

}  // namespace
}  // namespace corvane
