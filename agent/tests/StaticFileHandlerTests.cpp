#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "CorvaneAgent/StaticFileHandler.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;

// A web client directory with a public directory, an icon directory beside
// it and a secret file outside both, removed after each test.
class StaticFileHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    base = fs::temp_directory_path() / ("corvane-static-" + std::to_string(random()));
    fs::create_directories(base / "web" / "public");
    fs::create_directories(base / "web" / "sub");
    fs::create_directories(base / "icons");
    fs::create_directories(base / "web" / "icons");
    write("web/index.html", "<html>home</html>");
    write("web/app.js", "let a = 1;");
    write("web/style.CSS", "body{}");
    write("web/data.bin", std::string("\0\1\2", 3));
    write("web/empty.json", "");
    write("web/public/only-public.svg", "<svg/>");
    write("web/public/index.html", "public index");
    write("web/icons/fallback.png", "web icon");
    write("icons/com.example.App.png", "icon bytes");
    write("secret", "top secret");
    write("web/secret", "inside secret");
    fs::create_symlink(base / "secret", base / "web" / "escape.txt");
    fs::create_symlink(base / "secret", base / "icons" / "escape.png");
  }
  void TearDown() override { fs::remove_all(base); }

  void write(const std::string& relative, const std::string& content) {
    std::ofstream(base / relative, std::ios::binary) << content;
  }

  StaticFileHandler handler(bool withIcons = true, std::optional<std::string> token = "4821") const {
    return StaticFileHandler(base / "web",
                             withIcons ? std::optional<fs::path>(base / "icons") : std::nullopt,
                             token);
  }

  static StaticRequest get(std::string target, unsigned version = 11) {
    StaticRequest request;
    request.target = std::move(target);
    request.version = version;
    request.host = "192.168.1.5:8000";
    request.peerAddress = "192.168.1.20";
    return request;
  }

  fs::path base;
};

TEST_F(StaticFileHandlerTest, ServesFilesByPathWithContentTypeAndPolicy) {
  struct Case {
    std::string target;
    std::string body;
    std::string contentType;
  };
  const std::vector<Case> cases = {
      {"/", "<html>home</html>", "text/html; charset=utf-8"},
      {"/index.html", "<html>home</html>", "text/html; charset=utf-8"},
      {"/app.js?v=3", "let a = 1;", "application/javascript; charset=utf-8"},
      {"?/app.js", "let a = 1;", "application/javascript; charset=utf-8"},
      {"/style.CSS", "body{}", "text/css; charset=utf-8"},
      {"/data.bin", std::string("\0\1\2", 3), "application/octet-stream"},
      {"/empty.json", "", "application/json; charset=utf-8"},
      {"/only-public.svg", "<svg/>", "image/svg+xml"},
      {"/icons/com.example.App.png", "icon bytes", "image/png"},
      {"/icons/fallback.png", "web icon", "image/png"},
      {"/../secret", "inside secret", "application/octet-stream"},
      {"/..././secret", "inside secret", "application/octet-stream"},
  };
  auto files = handler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    StaticResponse response = files.handle(get(c.target));
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.version, 11u);
    EXPECT_EQ(response.body, c.body);
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Content-Type", c.contentType},
        {"Content-Length", std::to_string(c.body.size())},
        {"Content-Security-Policy", std::string(kContentSecurityPolicy)}};
    EXPECT_EQ(response.headers, headers);
  }
  EXPECT_EQ(kContentSecurityPolicy.size(), 83u);
}

TEST_F(StaticFileHandlerTest, AnswersEveryMethodAndVersionAlike) {
  StaticRequest post = get("/index.html", 10);
  post.method = "POST";
  StaticResponse response = handler().handle(post);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.version, 10u);
  EXPECT_EQ(response.body, "<html>home</html>");
}

TEST_F(StaticFileHandlerTest, MissingUnreadableAndEscapingPathsGive404) {
  const StaticResponse notFound{11, 404, {{"Content-Type", "text/plain"}, {"Content-Length", "9"}}, "Not Found"};
  for (std::string target : {"/missing.html", "/sub", "/sub/", "", "???", "/escape.txt",
                             "/icons/escape.png", "/icons/missing.png", "/auto-token?x=1"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(handler().handle(get(target, 10)), notFound);
  }
}

TEST_F(StaticFileHandlerTest, IconPathsUseTheWebClientDirectoryWithoutAnIconDirectory) {
  EXPECT_EQ(handler(false).handle(get("/icons/com.example.App.png")).status, 404);
  EXPECT_EQ(handler(false).handle(get("/icons/fallback.png")).body, "web icon");
}

TEST_F(StaticFileHandlerTest, AutoTokenOnlyForLoopbackPeerNamingLoopbackHost) {
  struct Case {
    std::string peer;
    std::optional<std::string> host;
    std::string target;
    bool served;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "localhost:8000", "/auto-token", true},
      {"127.0.0.1", "LOCALHOST", "/auto-token?x=1", true},
      {"127.0.0.1", "127.0.0.1:8000", "/auto-token", true},
      {"::1", "[::1]:8000", "/auto-token", true},
      {"::ffff:127.0.0.1", "localhost", "/auto-token", true},
      {"192.168.1.20", "localhost:8000", "/auto-token", false},
      {"127.0.0.1", "evil.example:8000", "/auto-token", false},
      {"127.0.0.1", "localhost.evil.example", "/auto-token", false},
      {"127.0.0.1", "192.168.1.5:8000", "/auto-token", false},
      {"127.0.0.1", std::nullopt, "/auto-token", false},
      {"127.0.0.1", "localhost:notaport", "/auto-token", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer + " " + c.host.value_or("(none)"));
    StaticRequest request = get(c.target, 10);
    request.peerAddress = c.peer;
    request.host = c.host;
    StaticResponse response = handler().handle(request);
    if (c.served) {
      EXPECT_EQ(response, (StaticResponse{10, 200, {{"Content-Type", "text/plain"}, {"Content-Length", "4"}}, "4821"}));
    } else {
      EXPECT_EQ(response.status, 404);
      EXPECT_EQ(response.body, "Not Found");
    }
  }
}

TEST_F(StaticFileHandlerTest, AutoTokenPathIsAnOrdinaryFileWithoutAToken) {
  write("web/auto-token", "a file");
  StaticRequest request = get("/auto-token");
  request.peerAddress = "127.0.0.1";
  request.host = "localhost";
  EXPECT_EQ(handler(true, std::nullopt).handle(request).body, "a file");
}

TEST(HostHeaderTest, ParsesNamesPortsAndBracketedAddresses) {
  EXPECT_EQ(parseHostHeader("Example.COM:8000"), (HostAndPort{"example.com", 8000}));
  EXPECT_EQ(parseHostHeader("example.com"), (HostAndPort{"example.com", std::nullopt}));
  EXPECT_EQ(parseHostHeader("[::1]:443"), (HostAndPort{"[::1]", 443}));
  for (std::string_view bad : {"", ":80", "host:", "host:65536", "host:8a", "[::1", "[]:80", "[::1]x"}) {
    EXPECT_EQ(parseHostHeader(bad), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace corvane
