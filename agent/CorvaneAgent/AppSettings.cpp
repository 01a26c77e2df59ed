#include "CorvaneAgent/AppSettings.h"

#include "CorvaneAgent/Log.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

namespace corvane {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view logTag = "AppSettings";
constexpr unsigned parseFlags =
    rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag;

constexpr std::string_view keyMaxAXTreeDepth = "maxAXTreeDepth";
constexpr std::string_view keyServerPort = "serverPort";
constexpr std::string_view keyTrustedDevices = "trustedDevices";
constexpr std::string_view keyConnectionMode = "connectionMode";
constexpr std::string_view keyRelayURL = "relayURL";

constexpr std::int64_t defaultMaxAXTreeDepth = 5;
constexpr std::int64_t defaultServerPort = 8000;
constexpr std::string_view defaultConnectionMode = "direct";

std::string errorText(int err) { return std::generic_category().message(err); }

std::string fullKey(std::string_view name) {
  std::string key(AppSettings::prefix);
  key += name;
  return key;
}

rapidjson::Value stringRef(const std::string& s) {
  return rapidjson::Value(rapidjson::StringRef(s.data(), s.size()));
}

rapidjson::Value copyString(std::string_view s, rapidjson::Document::AllocatorType& alloc) {
  return rapidjson::Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), alloc);
}

std::string toString(const rapidjson::Value& v) {
  return std::string(v.GetString(), v.GetStringLength());
}

std::optional<std::int64_t> integralValue(const rapidjson::Value& v) {
  if (v.IsInt64()) return v.GetInt64();
  if (!v.IsDouble()) return std::nullopt;  // strings, bools, objects, or above INT64_MAX
  double d = v.GetDouble();
  // [-2^63, 2^63) is exactly the range of doubles that convert to int64.
  if (!std::isfinite(d) || std::trunc(d) != d || d < -0x1p63 || d >= 0x1p63) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

std::map<std::string, std::string> devicesFrom(const rapidjson::Value* v) {
  std::map<std::string, std::string> devices;
  if (v == nullptr || !v->IsObject()) return devices;
  for (const auto& member : v->GetObject()) {
    if (!member.value.IsString()) return {};
    devices.emplace(toString(member.name), toString(member.value));  // first of duplicates wins, as for top-level keys
  }
  return devices;
}

rapidjson::Value devicesValue(const std::map<std::string, std::string>& devices,
                              rapidjson::Document::AllocatorType& alloc) {
  rapidjson::Value object(rapidjson::kObjectType);
  for (const auto& [id, name] : devices) {
    object.AddMember(copyString(id, alloc), copyString(name, alloc), alloc);
  }
  return object;
}

// Replaces the first member called key (keeping its position) or appends
// one, and drops any later duplicates so the file holds one value per key.
void setMember(rapidjson::Document& doc, const std::string& key, rapidjson::Value value) {
  auto& alloc = doc.GetAllocator();
  const rapidjson::Value name = stringRef(key);
  auto it = doc.FindMember(name);
  if (it == doc.MemberEnd()) {
    doc.AddMember(copyString(key, alloc), value, alloc);
    return;
  }
  it->value = value;
  for (auto next = it + 1; next != doc.MemberEnd();) {
    next = (next->name == name) ? doc.EraseMember(next) : next + 1;
  }
}

// Discards output; used to run a validating writer over a document.
struct NullStream {
  using Ch = char;
  void Put(Ch) {}
  void Flush() {}
};

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool readAll(int fd, std::string& out) {
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// fsyncs a directory so a rename inside it survives a crash.
int syncDirectory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = (::fsync(fd) == 0) ? 0 : errno;
  ::close(fd);
  return err;
}

fs::path directoryOf(const fs::path& file) {
  fs::path dir = file.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

// The file handling behind AppSettings; every member expects the caller to
// hold AppSettings::mutex_.
struct AppSettingsStore {
  enum class State {
    Loaded,    // doc holds the file's object
    Missing,   // no file (or a bad one was just moved aside): empty, writable
    Unusable,  // a file we can neither read nor move aside: empty, never overwritten
  };
  struct Snapshot {
    State state = State::Missing;
    rapidjson::Document doc;
  };
  using Identity = AppSettings::FileIdentity;

  static Identity identityOf(const struct stat& st) {
    return Identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                    static_cast<std::int64_t>(st.st_mtim.tv_nsec)};
  }

  static std::optional<Identity> identityOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return identityOf(st);
  }

  // Logs a problem with the file unless it was already logged for this very
  // version of it.
  static void reportOnce(const AppSettings& s, const Identity& id, const std::string& text) {
    if (s.reportedProblem_ == id) return;
    s.reportedProblem_ = id;
    logLine(logTag, text);
  }

  static Snapshot load(const AppSettings& s) {
    // A retry covers the file being replaced between reading it and moving
    // it aside; the replacement is read instead.
    for (int attempt = 0;; ++attempt) {
      Snapshot snap;
      std::optional<State> settled = tryLoad(s, snap, attempt < 2);
      if (settled) {
        snap.state = *settled;
        if (snap.state != State::Loaded) snap.doc.SetObject();
        return snap;
      }
    }
  }

  // Reads and parses the file into snap.doc. Returns nullopt when the file
  // changed while a bad version of it was being handled and another attempt
  // is allowed.
  static std::optional<State> tryLoad(const AppSettings& s, Snapshot& snap, bool mayRetry) {
    const fs::path& path = s.file_;
    const std::string name = path.filename().string();
    // O_NONBLOCK: a FIFO put in place of the file must not hang the agent.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (err == ENOENT || err == ENOTDIR) {
        s.reportedProblem_.reset();
        return State::Missing;
      }
      reportOnce(s, identityOf(path).value_or(Identity{}),
                 "could not open " + path.string() + " (" + errorText(err) + "); using defaults");
      return State::Unusable;
    }
    struct stat st {};
    std::string content;
    int err = 0;
    if (::fstat(fd, &st) != 0) {
      err = errno;
    } else if (!S_ISREG(st.st_mode)) {
      err = EISDIR;
    } else if (!readAll(fd, content)) {
      err = errno;
    }
    ::close(fd);
    if (err != 0) {
      reportOnce(s, identityOf(path).value_or(Identity{}),
                 "could not read " + path.string() + " (" + errorText(err) + "); using defaults");
      return State::Unusable;
    }

    rapidjson::ParseResult parsed = snap.doc.Parse<parseFlags>(content.data(), content.size());
    std::string problem;
    if (!parsed) {
      std::string reason = rapidjson::GetParseError_En(parsed.Code());
      if (!reason.empty() && reason.back() == '.') reason.pop_back();
      problem = name + " is not valid JSON (" + reason + " at offset " + std::to_string(parsed.Offset()) + ")";
    } else if (!snap.doc.IsObject()) {
      problem = name + " is not a JSON object";
    } else {
      s.reportedProblem_.reset();
      return State::Loaded;
    }

    const Identity id = identityOf(st);
    if (s.reportedProblem_ == id) return State::Unusable;  // logged; could not be moved
    // Only move the version we actually read; never a file written since.
    if (identityOf(path) != id) {
      if (mayRetry) return std::nullopt;
      return State::Unusable;
    }
    fs::path aside = path;
    aside += ".corrupt";
    if (::rename(path.c_str(), aside.c_str()) != 0) {
      reportOnce(s, id,
                 problem + "; could not move it to " + aside.string() + " (" + errorText(errno) +
                     "), so it is left untouched and settings read as empty");
      return State::Unusable;
    }
    syncDirectory(directoryOf(path));
    s.reportedProblem_.reset();
    logLine(logTag, problem + "; moved it to " + aside.string() + " and started empty");
    return State::Missing;
  }

  // Writes doc to the file atomically: a temporary file in the same
  // directory, fsync, rename over the file, fsync the directory.
  static void save(const AppSettings& s, const rapidjson::Document& doc, const std::string& key) {
    const fs::path& path = s.file_;
    auto fail = [&](const std::string& reason) {
      logLine(logTag, "could not save " + key + " to " + path.string() + ": " + reason);
    };

    // Invalid UTF-8 from a caller would make the whole file unreadable.
    // (PrettyWriter cannot take write flags in this RapidJSON, hence the
    // separate validating pass.)
    NullStream sink;
    rapidjson::Writer<NullStream, rapidjson::UTF8<>, rapidjson::UTF8<>, rapidjson::CrtAllocator,
                      rapidjson::kWriteValidateEncodingFlag>
        validator(sink);
    if (!doc.Accept(validator)) {
      fail("a value is not valid UTF-8");
      return;
    }
    rapidjson::StringBuffer buffer;
    rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
    writer.SetIndent(' ', 2);
    doc.Accept(writer);
    buffer.Put('\n');

    const fs::path dir = directoryOf(path);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      fail("cannot create " + dir.string() + " (" + ec.message() + ")");
      return;
    }

    std::string tmpl = (dir / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> tmpName(tmpl.begin(), tmpl.end());
    tmpName.push_back('\0');
    int fd = ::mkostemp(tmpName.data(), O_CLOEXEC);
    if (fd < 0) {
      fail("cannot create a file in " + dir.string() + " (" + errorText(errno) + ")");
      return;
    }
    const char* step = nullptr;
    if (!writeAll(fd, buffer.GetString(), buffer.GetSize())) {
      step = "write";
    } else if (::fsync(fd) != 0) {
      step = "fsync";
    }
    int err = step ? errno : 0;
    if (::close(fd) != 0 && step == nullptr) {
      step = "close";
      err = errno;
    }
    if (step == nullptr && ::rename(tmpName.data(), path.c_str()) != 0) {
      step = "rename";
      err = errno;
    }
    if (step != nullptr) {
      ::unlink(tmpName.data());
      fail(std::string(step) + " failed (" + errorText(err) + ")");
      return;
    }
    if (int dirErr = syncDirectory(dir); dirErr != 0) {
      fail("saved, but fsync of " + dir.string() + " failed (" + errorText(dirErr) + ")");
    }
  }

  // Reads the value under prefix + name (nullptr when absent) and hands it to f.
  template <class F>
  static auto read(const AppSettings& s, std::string_view name, F&& f) {
    const std::string key = fullKey(name);
    std::lock_guard lock(s.mutex_);
    Snapshot snap = load(s);
    const rapidjson::Value* value = nullptr;
    if (snap.state == State::Loaded) {
      auto it = snap.doc.FindMember(stringRef(key));
      if (it != snap.doc.MemberEnd()) value = &it->value;
    }
    return f(value);
  }

  // Re-reads the file, stores f(current value or nullptr, allocator) under
  // prefix + name and writes the file back, all under the lock so
  // read-modify-write updates never lose each other's changes.
  template <class F>
  static void modify(AppSettings& s, std::string_view name, F&& f) {
    const std::string key = fullKey(name);
    std::lock_guard lock(s.mutex_);
    Snapshot snap = load(s);
    if (snap.state == State::Unusable) {
      logLine(logTag, "could not save " + key + ": " + s.file_.string() +
                          " could not be read, so it is left untouched");
      return;
    }
    const rapidjson::Value* current = nullptr;
    auto it = snap.doc.FindMember(stringRef(key));
    if (it != snap.doc.MemberEnd()) current = &it->value;
    rapidjson::Value value = f(current, snap.doc.GetAllocator());
    setMember(snap.doc, key, std::move(value));
    save(s, snap.doc, key);
  }
};

AppSettings& AppSettings::shared() {
  static AppSettings instance(defaultPath());
  return instance;
}

fs::path AppSettings::defaultPath() {
  fs::path base;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Relative values are ignored, as the XDG base directory rules ask.
  if (xdg != nullptr && *xdg != '\0' && fs::path(xdg).is_absolute()) {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::string homeDir = (home != nullptr) ? home : "";
    if (homeDir.empty()) {
      long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
      std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
      struct passwd pw {};
      struct passwd* result = nullptr;
      if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result != nullptr &&
          result->pw_dir != nullptr) {
        homeDir = result->pw_dir;
      }
    }
    base = fs::path(homeDir) / ".config";
  }
  return base / "corvane" / "settings.json";
}

AppSettings::AppSettings(fs::path file) : file_(std::move(file)) {}

const fs::path& AppSettings::file() const { return file_; }

std::int64_t AppSettings::maxAXTreeDepth() const {
  return integer(keyMaxAXTreeDepth).value_or(defaultMaxAXTreeDepth);
}

std::int64_t AppSettings::serverPort() const {
  return integer(keyServerPort).value_or(defaultServerPort);
}

std::map<std::string, std::string> AppSettings::trustedDevices() const {
  return AppSettingsStore::read(*this, keyTrustedDevices, devicesFrom);
}

void AppSettings::addTrustedDevice(const std::string& clientId, const std::string& clientName) {
  AppSettingsStore::modify(*this, keyTrustedDevices,
                           [&](const rapidjson::Value* current, rapidjson::Document::AllocatorType& alloc) {
                             auto devices = devicesFrom(current);
                             devices.insert_or_assign(clientId, clientName);
                             return devicesValue(devices, alloc);
                           });
}

void AppSettings::removeTrustedDevice(const std::string& clientId) {
  AppSettingsStore::modify(*this, keyTrustedDevices,
                           [&](const rapidjson::Value* current, rapidjson::Document::AllocatorType& alloc) {
                             auto devices = devicesFrom(current);
                             devices.erase(clientId);
                             return devicesValue(devices, alloc);
                           });
}

std::string AppSettings::connectionMode() const {
  return string(keyConnectionMode).value_or(std::string(defaultConnectionMode));
}

std::string AppSettings::relayURL() const {
  return string(keyRelayURL).value_or(std::string(defaultRelayURL));
}

std::optional<std::string> AppSettings::string(std::string_view name) const {
  return AppSettingsStore::read(*this, name, [](const rapidjson::Value* v) -> std::optional<std::string> {
    if (v == nullptr || !v->IsString()) return std::nullopt;
    return toString(*v);
  });
}

void AppSettings::setString(std::string_view name, std::string_view value) {
  AppSettingsStore::modify(*this, name,
                           [&](const rapidjson::Value*, rapidjson::Document::AllocatorType& alloc) {
                             return copyString(value, alloc);
                           });
}

std::optional<std::int64_t> AppSettings::integer(std::string_view name) const {
  return AppSettingsStore::read(*this, name, [](const rapidjson::Value* v) -> std::optional<std::int64_t> {
    if (v == nullptr) return std::nullopt;
    return integralValue(*v);
  });
}

}  // namespace corvane
