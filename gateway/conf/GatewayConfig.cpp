// gateway/conf/GatewayConfig.cpp - reads and checks a gateway's YAML configuration.
//
// yaml-cpp parses the file into nodes that carry their line (Node::Mark). The reader walks them
// once, checking every key against the keys its map may hold, every value against its type and
// range, and the file as a whole (duplicate names, a listen address open to the network without
// users). The first fault ends the walk as a Fault exception, turned into the ConfigError the
// caller sees; nothing half-read ever leaves this file.
#include "conf/GatewayConfig.h"

#include <arpa/inet.h>
#include <yaml-cpp/yaml.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <limits>
#include <set>
#include <sstream>

namespace kavrel::gateway {

namespace {

// kavrelsrc's own default protocol version, taken when a camera gives none.
constexpr std::int32_t kDefaultProtocolVersion = 259;
// A silence shorter than this would end healthy streams between two frames of a slow camera.
constexpr std::uint32_t kMinTimeoutMs = 200;
constexpr std::uint32_t kMaxTimeoutMs = 600000;
constexpr std::uint32_t kMaxSegmentSeconds = 24 * 3600;
// kavrelsrc's range of audio rates and channels.
constexpr std::uint32_t kMinAudioRate = 1000;
constexpr std::uint32_t kMaxAudioRate = 192000;
constexpr std::uint32_t kMaxAudioChannels = 2;
// RTP's PCMA and PCMU (rtppcmapay, rtppcmupay) are 8000 Hz mono.
constexpr std::uint32_t kG711Rate = 8000;

struct Fault {
  int line;
  std::string key;
  std::string message;
};

int LineOf(const YAML::Node& node) {
  const YAML::Mark mark = node.Mark();
  return mark.line >= 0 ? mark.line + 1 : 0;
}

[[noreturn]] void Fail(const YAML::Node& node, const std::string& key, const std::string& message) {
  throw Fault{LineOf(node), key, message};
}

std::string Join(const std::string& path, const std::string& key) {
  return path.empty() ? key : path + "." + key;
}

const char* KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Null:
      return "nothing";
    default:
      return "a single value";
  }
}

// The pairs of a map, each key checked against the allowed ones and against being given twice.
// The value nodes are returned by key name.
struct MapView {
  YAML::Node node;
  std::string path;
  std::vector<std::pair<std::string, YAML::Node>> entries;

  const YAML::Node* Find(const char* key) const {
    for (const auto& [name, value] : entries) {
      if (name == key) return &value;
    }
    return nullptr;
  }
  std::string Path(const char* key) const { return Join(path, key); }
};

MapView ViewMap(const YAML::Node& node, const std::string& path,
                std::initializer_list<const char*> allowed) {
  if (!node.IsMap()) Fail(node, path, std::string("expected a mapping, found ") + KindName(node));
  MapView view{node, path, {}};
  for (const auto& pair : node) {
    if (!pair.first.IsScalar()) Fail(pair.first, path, "a key must be a plain name");
    const std::string key = pair.first.Scalar();
    bool known = false;
    std::string names;
    for (const char* name : allowed) {
      known = known || key == name;
      names += names.empty() ? name : std::string(", ") + name;
    }
    if (!known) Fail(pair.first, Join(path, key), "unknown key (known here: " + names + ")");
    if (view.Find(key.c_str()) != nullptr) Fail(pair.first, Join(path, key), "key given twice");
    view.entries.emplace_back(key, pair.second);
  }
  return view;
}

std::string ReadString(const YAML::Node& node, const std::string& key) {
  if (!node.IsScalar()) {
    Fail(node, key, std::string("expected a text value, found ") + KindName(node));
  }
  return node.Scalar();
}

bool ReadBool(const YAML::Node& node, const std::string& key) {
  const std::string text = ReadString(node, key);
  if (text == "true" || text == "yes" || text == "on") return true;
  if (text == "false" || text == "no" || text == "off") return false;
  Fail(node, key, "expected true or false, found \"" + text + "\"");
}

// A whole decimal number in [low, high], nothing else around it.
std::uint64_t ReadUnsigned(const YAML::Node& node, const std::string& key, std::uint64_t low,
                           std::uint64_t high) {
  const std::string text = ReadString(node, key);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    Fail(node, key, "expected a whole number, found \"" + text + "\"");
  }
  if (value < low || value > high) {
    Fail(node, key,
         text + " is out of range (" + std::to_string(low) + " to " + std::to_string(high) + ")");
  }
  return value;
}

std::int32_t ReadInt32(const YAML::Node& node, const std::string& key) {
  const std::string text = ReadString(node, key);
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() ||
      value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    Fail(node, key, "expected a 32-bit whole number, found \"" + text + "\"");
  }
  return static_cast<std::int32_t>(value);
}

struct Unit {
  const char* suffix;
  std::uint64_t factor;
};

// A number with one of the units (or none: the first unit's factor is 1 and its suffix "").
std::uint64_t ReadWithUnit(const YAML::Node& node, const std::string& key,
                           std::initializer_list<Unit> units, const char* expected) {
  const std::string text = ReadString(node, key);
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (text.empty() || error != std::errc()) {
    Fail(node, key, std::string("expected ") + expected + ", found \"" + text + "\"");
  }
  std::string suffix(end, text.data() + text.size());
  while (!suffix.empty() && suffix.front() == ' ') suffix.erase(0, 1);
  for (const Unit& unit : units) {
    if (strcasecmp(suffix.c_str(), unit.suffix) == 0) {
      if (number > std::numeric_limits<std::uint64_t>::max() / unit.factor) {
        Fail(node, key, text + " is too large");
      }
      return number * unit.factor;
    }
  }
  Fail(node, key, std::string("expected ") + expected + ", found \"" + text + "\"");
}

std::uint64_t ReadDuration(const YAML::Node& node, const std::string& key) {
  return ReadWithUnit(node, key, {{"", 1}, {"s", 1}, {"m", 60}, {"h", 3600}, {"d", 86400}},
                      "seconds or a duration such as 90s, 30m, 24h or 7d");
}

std::uint64_t ReadSize(const YAML::Node& node, const std::string& key) {
  constexpr std::uint64_t k = 1000, ki = 1024;
  return ReadWithUnit(node, key,
                      {{"", 1},
                       {"B", 1},
                       {"KB", k},
                       {"MB", k * k},
                       {"GB", k * k * k},
                       {"TB", k * k * k * k},
                       {"KiB", ki},
                       {"MiB", ki * ki},
                       {"GiB", ki * ki * ki},
                       {"TiB", ki * ki * ki * ki}},
                      "bytes or a size such as 500MB, 10GB or 2GiB");
}

// The recording keys of a map over the settings given (the defaults, or a camera's copy of them).
void ReadRecording(const YAML::Node& node, const std::string& path, RecordingSettings* settings) {
  const MapView map =
      ViewMap(node, path, {"folder", "format", "segment_seconds", "max_age", "max_total_size"});
  if (const YAML::Node* v = map.Find("folder")) {
    settings->folder = ReadString(*v, map.Path("folder"));
    if (settings->folder.empty()) Fail(*v, map.Path("folder"), "the folder is empty");
  }
  if (const YAML::Node* v = map.Find("format")) {
    const std::string format = ReadString(*v, map.Path("format"));
    if (format == "mp4") {
      settings->format = RecordFormat::kMp4;
    } else if (format == "avo") {
      settings->format = RecordFormat::kAvo;
    } else {
      Fail(*v, map.Path("format"), "expected mp4 or avo, found \"" + format + "\"");
    }
  }
  if (const YAML::Node* v = map.Find("segment_seconds")) {
    settings->segmentSeconds = static_cast<std::uint32_t>(
        ReadUnsigned(*v, map.Path("segment_seconds"), 1, kMaxSegmentSeconds));
  }
  if (const YAML::Node* v = map.Find("max_age")) {
    settings->maxAgeSeconds = ReadDuration(*v, map.Path("max_age"));
  }
  if (const YAML::Node* v = map.Find("max_total_size")) {
    settings->maxTotalBytes = ReadSize(*v, map.Path("max_total_size"));
  }
}

// audio_coding, audio_rate and audio_channels of a camera's map.
void ReadAudio(const MapView& map, CameraConfig* camera) {
  const YAML::Node* coding = map.Find("audio_coding");
  if (coding != nullptr) {
    const std::string text = ReadString(*coding, map.Path("audio_coding"));
    bool known = false;
    for (const AudioCoding c :
         {AudioCoding::kNone, AudioCoding::kAlaw, AudioCoding::kMulaw, AudioCoding::kS16le}) {
      if (text == AudioCodingName(c)) {
        camera->audioCoding = c;
        known = true;
      }
    }
    if (!known) {
      Fail(*coding, map.Path("audio_coding"),
           "expected none, alaw, mulaw or s16le, found \"" + text + "\"");
    }
  }
  const YAML::Node* rate = map.Find("audio_rate");
  const YAML::Node* channels = map.Find("audio_channels");
  // A rate or channels without a coding would be ignored: most likely the coding was forgotten.
  for (const auto& [node, key] : {std::pair{rate, "audio_rate"}, {channels, "audio_channels"}}) {
    if (node != nullptr && camera->audioCoding == AudioCoding::kNone) {
      Fail(*node, map.Path(key), "describes the audio of audio_coding, which is none here");
    }
  }
  if (rate != nullptr) {
    camera->audioRate = static_cast<std::uint32_t>(
        ReadUnsigned(*rate, map.Path("audio_rate"), kMinAudioRate, kMaxAudioRate));
  }
  if (channels != nullptr) {
    camera->audioChannels = static_cast<std::uint32_t>(
        ReadUnsigned(*channels, map.Path("audio_channels"), 1, kMaxAudioChannels));
  }
  const bool g711 =
      camera->audioCoding == AudioCoding::kAlaw || camera->audioCoding == AudioCoding::kMulaw;
  if (g711 && rate != nullptr && camera->audioRate != kG711Rate) {
    Fail(*rate, map.Path("audio_rate"),
         "alaw and mulaw go over RTSP at 8000 Hz only (RTP's PCMA and PCMU): use s16le for "
         "another rate");
  }
  if (g711 && channels != nullptr && camera->audioChannels != 1) {
    Fail(*channels, map.Path("audio_channels"),
         "alaw and mulaw go over RTSP as mono only (RTP's PCMA and PCMU): use s16le for stereo");
  }
}

bool ValidCameraName(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  // "." and ".." would name folders of the recording tree rather than a camera.
  return name != "." && name != "..";
}

CameraConfig ReadCamera(const YAML::Node& node, const std::string& path,
                        const RecordingSettings& defaults) {
  const MapView map = ViewMap(
      node, path,
      {"name", "server", "port", "transport", "request", "request_value", "protocol_version",
       "timeout_ms", "record", "recording", "audio_coding", "audio_rate", "audio_channels"});
  CameraConfig camera;
  camera.protocolVersion = kDefaultProtocolVersion;
  camera.recording = defaults;
  const YAML::Node* name = map.Find("name");
  if (name == nullptr) Fail(node, map.Path("name"), "missing: every camera needs a name");
  camera.name = ReadString(*name, map.Path("name"));
  if (!ValidCameraName(camera.name)) {
    Fail(*name, map.Path("name"),
         "\"" + camera.name + "\" is not a camera name: use letters, digits, '.', '_' and '-'");
  }
  const YAML::Node* server = map.Find("server");
  if (server == nullptr) Fail(node, map.Path("server"), "missing: the camera's server address");
  camera.server = ReadString(*server, map.Path("server"));
  if (camera.server.empty()) Fail(*server, map.Path("server"), "the server is empty");
  const YAML::Node* port = map.Find("port");
  if (port == nullptr) Fail(node, map.Path("port"), "missing: the camera's port (1 to 65535)");
  camera.port = static_cast<std::uint16_t>(ReadUnsigned(*port, map.Path("port"), 1, 65535));
  if (const YAML::Node* v = map.Find("transport")) {
    const std::string transport = ReadString(*v, map.Path("transport"));
    if (transport == "udp") {
      camera.transport = CameraTransport::kUdp;
    } else if (transport == "tcp") {
      camera.transport = CameraTransport::kTcp;
    } else if (transport == "prefixed" || transport == "rp") {
      camera.transport = CameraTransport::kPrefixed;
    } else {
      Fail(*v, map.Path("transport"),
           "expected udp, tcp, prefixed or rp, found \"" + transport + "\"");
    }
  }
  if (const YAML::Node* v = map.Find("request")) {
    camera.request = ReadString(*v, map.Path("request"));
  }
  if (const YAML::Node* v = map.Find("request_value")) {
    camera.requestValue = static_cast<std::uint32_t>(
        ReadUnsigned(*v, map.Path("request_value"), 0, std::numeric_limits<std::uint32_t>::max()));
  }
  if (const YAML::Node* v = map.Find("protocol_version")) {
    camera.protocolVersion = ReadInt32(*v, map.Path("protocol_version"));
  }
  if (const YAML::Node* v = map.Find("timeout_ms")) {
    camera.timeoutMs = static_cast<std::uint32_t>(
        ReadUnsigned(*v, map.Path("timeout_ms"), kMinTimeoutMs, kMaxTimeoutMs));
  }
  if (const YAML::Node* v = map.Find("record")) camera.record = ReadBool(*v, map.Path("record"));
  if (const YAML::Node* v = map.Find("recording")) {
    ReadRecording(*v, map.Path("recording"), &camera.recording);
  }
  ReadAudio(map, &camera);
  if (camera.record && camera.recording.folder.empty()) {
    const YAML::Node* record = map.Find("record");
    Fail(*record, map.Path("record"),
         "recording needs a folder: set recording.folder (for all cameras or this one)");
  }
  return camera;
}

// An origin as a browser sends it: scheme "http" or "https", "://", a host and an optional
// port, nothing after (no path, no trailing '/').
bool IsOrigin(const std::string& text) {
  std::size_t rest = 0;
  if (text.rfind("http://", 0) == 0) {
    rest = 7;
  } else if (text.rfind("https://", 0) == 0) {
    rest = 8;
  } else {
    return false;
  }
  if (rest == text.size()) return false;
  for (std::size_t i = rest; i < text.size(); ++i) {
    const char c = text[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

std::vector<std::string> ReadOrigins(const YAML::Node& node) {
  if (!node.IsSequence()) {
    Fail(node, "cors_origins", std::string("expected a list, found ") + KindName(node));
  }
  std::vector<std::string> origins;
  for (std::size_t i = 0; i < node.size(); ++i) {
    const std::string key = "cors_origins[" + std::to_string(i) + "]";
    const std::string origin = ReadString(node[i], key);
    if (!IsOrigin(origin)) {
      Fail(node[i], key,
           "\"" + origin +
               "\" is not an origin such as https://viewer.example.com (a scheme, a "
               "host, a port if any, and nothing after)");
    }
    origins.push_back(origin);
  }
  return origins;
}

bool IsAddress(const std::string& address) {
  in_addr v4{};
  in6_addr v6{};
  return address == "localhost" || inet_pton(AF_INET, address.c_str(), &v4) == 1 ||
         inet_pton(AF_INET6, address.c_str(), &v6) == 1;
}

GatewayConfig ReadRoot(const YAML::Node& root) {
  if (root.IsNull()) throw Fault{0, "", "the configuration is empty"};
  const MapView map = ViewMap(root, "",
                              {"listen", "rtsp_port", "http_port", "users",
                               "metrics_need_credentials", "cors_origins", "recording", "cameras"});
  GatewayConfig config;
  const YAML::Node* listen = map.Find("listen");
  if (listen != nullptr) {
    config.listenAddress = ReadString(*listen, "listen");
    if (!IsAddress(config.listenAddress)) {
      Fail(*listen, "listen",
           "\"" + config.listenAddress + "\" is not an IP address (such as 127.0.0.1 or 0.0.0.0)");
    }
  }
  if (const YAML::Node* v = map.Find("rtsp_port")) {
    config.rtspPort = static_cast<std::uint16_t>(ReadUnsigned(*v, "rtsp_port", 0, 65535));
  }
  if (const YAML::Node* v = map.Find("http_port")) {
    config.httpPort = static_cast<std::uint16_t>(ReadUnsigned(*v, "http_port", 0, 65535));
    if (config.httpPort != 0 && config.httpPort == config.rtspPort) {
      Fail(*v, "http_port", "the HTTP port is the RTSP port");
    }
  }
  if (const YAML::Node* v = map.Find("metrics_need_credentials")) {
    config.metricsNeedCredentials = ReadBool(*v, "metrics_need_credentials");
  }
  if (const YAML::Node* users = map.Find("users")) {
    if (!users->IsSequence()) {
      Fail(*users, "users", std::string("expected a list, found ") + KindName(*users));
    }
    std::set<std::string> names;
    for (std::size_t i = 0; i < users->size(); ++i) {
      const YAML::Node entry = (*users)[i];
      const std::string path = "users[" + std::to_string(i) + "]";
      const MapView user = ViewMap(entry, path, {"name", "password_hash"});
      const YAML::Node* name = user.Find("name");
      const YAML::Node* hash = user.Find("password_hash");
      if (name == nullptr) Fail(entry, user.Path("name"), "missing: the user's name");
      if (hash == nullptr) {
        Fail(entry, user.Path("password_hash"),
             "missing: a crypt(3) hash of the password (mkpasswd or openssl passwd -6)");
      }
      UserConfig u{ReadString(*name, user.Path("name")),
                   ReadString(*hash, user.Path("password_hash"))};
      if (u.name.empty() || u.name.find(':') != std::string::npos) {
        Fail(*name, user.Path("name"), "a user name is not empty and has no ':'");
      }
      if (!names.insert(u.name).second) {
        Fail(*name, user.Path("name"), "user \"" + u.name + "\" is given twice");
      }
      if (u.passwordHash.size() < 4 || u.passwordHash[0] != '$') {
        Fail(*hash, user.Path("password_hash"),
             "not a crypt(3) hash (one begins with $y$, $6$ or $5$): never the password itself");
      }
      config.users.push_back(std::move(u));
    }
  }
  if (const YAML::Node* v = map.Find("cors_origins")) config.corsOrigins = ReadOrigins(*v);
  RecordingSettings defaults;
  if (const YAML::Node* v = map.Find("recording")) ReadRecording(*v, "recording", &defaults);
  if (const YAML::Node* cameras = map.Find("cameras")) {
    if (!cameras->IsSequence()) {
      Fail(*cameras, "cameras", std::string("expected a list, found ") + KindName(*cameras));
    }
    for (std::size_t i = 0; i < cameras->size(); ++i) {
      const YAML::Node entry = (*cameras)[i];
      const std::string path = "cameras[" + std::to_string(i) + "]";
      CameraConfig camera = ReadCamera(entry, path, defaults);
      for (std::size_t j = 0; j < config.cameras.size(); ++j) {
        if (config.cameras[j].name == camera.name) {
          Fail(entry["name"], path + ".name",
               "camera \"" + camera.name + "\" is given twice (also cameras[" + std::to_string(j) +
                   "], line " + std::to_string(LineOf((*cameras)[j])) + ")");
        }
      }
      config.cameras.push_back(std::move(camera));
    }
  }
  if (config.users.empty() && !IsLoopbackAddress(config.listenAddress)) {
    Fail(listen != nullptr ? *listen : root, "listen",
         "listening on " + config.listenAddress +
             " opens the cameras to the network: give users (name, password_hash) or listen on "
             "127.0.0.1");
  }
  return config;
}

}  // namespace

const char* AudioCodingName(AudioCoding coding) {
  switch (coding) {
    case AudioCoding::kNone:
      return "none";
    case AudioCoding::kAlaw:
      return "alaw";
    case AudioCoding::kMulaw:
      return "mulaw";
    case AudioCoding::kS16le:
      return "s16le";
  }
  return "none";
}

bool IsLoopbackAddress(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  return address == "::1" || address == "localhost";
}

std::string ConfigError::Describe() const {
  std::string text = file;
  if (line > 0) text += ":" + std::to_string(line);
  text += ": ";
  if (!key.empty()) text += key + ": ";
  return text + message;
}

ConfigResult ParseGatewayConfig(const std::string& text, const std::string& sourcePath) {
  ConfigResult result;
  try {
    const YAML::Node root = YAML::Load(text);
    GatewayConfig config = ReadRoot(root);
    config.sourcePath = sourcePath;
    result.config = std::move(config);
  } catch (const Fault& fault) {
    result.error = ConfigError{sourcePath, fault.line, fault.key, fault.message};
  } catch (const YAML::Exception& e) {
    const int line = e.mark.line >= 0 ? e.mark.line + 1 : 0;
    result.error = ConfigError{sourcePath, line, "", "not valid YAML: " + e.msg};
  }
  return result;
}

ConfigResult LoadGatewayConfig(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    ConfigResult result;
    result.error = ConfigError{path, 0, "", std::string("cannot read: ") + std::strerror(errno)};
    return result;
  }
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) {
    ConfigResult result;
    result.error = ConfigError{path, 0, "", "cannot read the file"};
    return result;
  }
  return ParseGatewayConfig(text.str(), path);
}

}  // namespace kavrel::gateway
