// gateway/conf/GatewayConfig.h - what a kavrel-gateway configuration file says, and its reader.
//
// The file is YAML. LoadGatewayConfig reads and checks all of it before anything starts: a
// configuration that fails any check is refused whole, with the file, the line and the key of the
// first fault, so that a running gateway given a bad file on reload keeps what it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::gateway {

enum class CameraTransport { kUdp, kTcp, kPrefixed };

enum class RecordFormat { kMp4, kAvo };

// How a camera's audio bytes are coded: an NSS stream does not say, so the configuration does.
// kNone leaves the audio out of the RTSP stream.
enum class AudioCoding { kNone, kAlaw, kMulaw, kS16le };

struct RecordingSettings {
  std::string folder;  // where segments go (created if missing)
  RecordFormat format = RecordFormat::kMp4;
  std::uint32_t segmentSeconds = 60;  // length of one segment (mp4); each starts at a key frame
  std::uint64_t maxAgeSeconds = 0;    // retention: older segments are deleted; 0 keeps them all
  std::uint64_t maxTotalBytes = 0;    // retention: oldest deleted beyond this total; 0: no limit
  bool operator==(const RecordingSettings&) const = default;
};

struct CameraConfig {
  std::string name;    // the RTSP path and the API's key: letters, digits, '-', '_' and '.'
  std::string server;  // dotted IPv4 address or host name
  std::uint16_t port = 0;
  CameraTransport transport = CameraTransport::kUdp;
  std::string request = "live";
  std::uint32_t requestValue = 0;
  std::int32_t protocolVersion = 0;  // filled with the library's default when absent
  std::uint32_t timeoutMs = 5000;    // no frame for this long ends the stream (then reconnect)
  bool record = false;               // recording on at start
  RecordingSettings recording;       // the file's defaults with this camera's overrides
  AudioCoding audioCoding = AudioCoding::kNone;  // what the RTSP stream carries besides video
  std::uint32_t audioRate = 8000;                // samples a second (alaw and mulaw: 8000 only)
  std::uint32_t audioChannels = 1;               // interleaved (alaw and mulaw: 1 only)
  // Two configurations of one camera are the same camera when every field is equal; a reload
  // rebuilds a camera only when something differs.
  bool operator==(const CameraConfig&) const = default;
};

struct UserConfig {
  std::string name;
  std::string passwordHash;  // a crypt(3) hash ($y$, $6$, $5$, ...): mkpasswd or openssl passwd
};

struct GatewayConfig {
  std::string sourcePath;                   // the file it was read from
  std::string listenAddress = "127.0.0.1";  // RTSP and HTTP
  std::uint16_t rtspPort = 8554;
  std::uint16_t httpPort = 8080;
  std::vector<UserConfig> users;  // empty: no credentials asked (loopback only)
  bool metricsNeedCredentials = false;
  // The origins ("https://viewer.example.com") whose pages may use the WHEP routes from another
  // site (CORS); none by default.
  std::vector<std::string> corsOrigins;
  std::vector<CameraConfig> cameras;
};

struct ConfigError {
  std::string file;
  int line = 0;     // 1-based; 0 when the fault has no line (file missing, not YAML)
  std::string key;  // the dotted key path, for example "cameras[1].port" (lists count from 0)
  std::string message;
  // "FILE:LINE: KEY: MESSAGE"
  std::string Describe() const;
};

struct ConfigResult {
  std::optional<GatewayConfig> config;
  std::optional<ConfigError> error;
};

// The configuration's name of a coding ("none", "alaw", "mulaw", "s16le"), which is also
// kavrelsrc's audio-coding nick.
const char* AudioCodingName(AudioCoding coding);

// Whether an address of listen reaches this machine only (127.0.0.0/8, ::1, localhost).
bool IsLoopbackAddress(const std::string& address);

// Reads the file at path; every fault is in error, with the file, line and key.
ConfigResult LoadGatewayConfig(const std::string& path);
// The same over text already read; sourcePath names it in errors and in the result.
ConfigResult ParseGatewayConfig(const std::string& text, const std::string& sourcePath);

}  // namespace kavrel::gateway
