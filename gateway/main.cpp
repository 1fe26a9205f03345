// gateway/main.cpp - kavrel-gateway: every NSS camera of a configuration as RTSP, recorded and
// reported over HTTP.
//
// The main thread runs a GLib main loop: SIGHUP reloads the configuration (a faulty file is
// refused whole and the running cameras stay), SIGINT and SIGTERM stop. The cameras run on
// threads of their own, the RTSP server on its own context and thread (RtspService.h). At the
// start one JSON line on standard output names the ports actually bound, so that a caller that
// gave port 0 learns them; everything else is log lines on standard error.
#include <glib-unix.h>
#include <gst/gst.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "CameraSet.h"
#include "Credentials.h"
#include "GatewayConfig.h"
#include "HttpService.h"
#include "Log.h"
#include "RtspAuth.h"
#include "RtspService.h"
#include "SegmentRecorder.h"
#include "SnapshotEncoder.h"
#include "WebPage.h"
#include "WebRtcService.h"
#include "WebStreamService.h"

namespace {

using kavrel::gateway::CameraSet;
using kavrel::gateway::GatewayConfig;
using kavrel::gateway::LogLine;

// The help footer in main spells out these four numbers in prose, so a change here has to be made
// there as well.
constexpr int kExitOk = 0;
constexpr int kExitBadConfig = 1;
constexpr int kExitUsage = 2;
constexpr int kExitCannotStart = 3;

constexpr char kPluginFile[] = "libgstkavrel.so";

// kavrelsrc from GStreamer's registry (its own folders, GST_PLUGIN_PATH); else the plugin file
// of an installed prefix, beside the program, or in the build tree. False when none has it.
bool FindKavrelsrc() {
  // The lookup returns a reference of its own, and only its existence matters here, so it is
  // dropped at once. A plugin the registry already knows wins over the candidate files below.
  if (GstElementFactory* factory = gst_element_factory_find("kavrelsrc")) {
    gst_object_unref(factory);
    return true;
  }
  // The error-code overloads report a failure in the variable instead of throwing. The link gives
  // the running program's own path, so the search does not depend on the working directory.
  std::error_code error;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return false;
  const std::filesystem::path dir = exe.parent_path();
  // Tried in this order, first success wins. For a program at /b/gateway/kavrel-gateway the last
  // candidate is /b/gateway/../gst/plugin/libgstkavrel.so.
  for (const std::filesystem::path& candidate :
       {dir / KAVREL_GATEWAY_PLUGIN_RELDIR / kPluginFile, dir / kPluginFile,
        dir / ".." / "gst" / "plugin" / kPluginFile}) {
    if (!std::filesystem::exists(candidate, error)) continue;
    GError* loadError = nullptr;
    GstPlugin* plugin = gst_plugin_load_file(candidate.c_str(), &loadError);
    if (plugin == nullptr) {
      LogLine("cannot load " + candidate.string() + ": " +
              (loadError != nullptr ? loadError->message : "?"));
      if (loadError != nullptr) g_error_free(loadError);
      continue;
    }
    gst_object_unref(plugin);
    // A file that loads is not yet proof that it provides the element, so the registry is asked
    // again; if the element is still missing, the next candidate gets its turn.
    if (GstElementFactory* factory = gst_element_factory_find("kavrelsrc")) {
      gst_object_unref(factory);
      return true;
    }
  }
  return false;
}

// What the signal callbacks share with main. The two pointers are borrowed: main sets both before
// it attaches the callbacks and detaches those before either object goes.
struct Running {
  std::string configPath;
  GatewayConfig config;
  CameraSet* cameras = nullptr;
  GMainLoop* loop = nullptr;
};

std::string Summary(const CameraSet::Changes& c) {
  return std::to_string(c.added) + " added, " + std::to_string(c.removed) + " removed, " +
         std::to_string(c.rebuilt) + " rebuilt, " + std::to_string(c.unchanged) + " unchanged";
}

// Dispatched by the main loop as an ordinary callback, not inside a signal handler, so it may read
// files, allocate and log. Every path before Apply leaves the cameras untouched.
gboolean Reload(gpointer data) {
  auto* running = static_cast<Running*>(data);
  auto loaded = kavrel::gateway::LoadGatewayConfig(running->configPath);
  if (!loaded.config) {
    LogLine("reload refused: " + loaded.error->Describe() + "; the running cameras stay");
    return G_SOURCE_CONTINUE;
  }
  const GatewayConfig& next = *loaded.config;
  const GatewayConfig& now = running->config;
  // These three fields are never copied into the running configuration, so the comparison is with
  // the values of the start, and the line is logged again at each reload for as long as the file
  // differs from them.
  if (next.listenAddress != now.listenAddress || next.rtspPort != now.rtspPort ||
      next.httpPort != now.httpPort) {
    LogLine("reload: listen, rtsp_port and http_port take effect at the next start only");
  }
  bool usersChanged = next.users.size() != now.users.size() ||
                      next.metricsNeedCredentials != now.metricsNeedCredentials;
  // The size test comes first, so both lists have equal length here and one index serves both. The
  // comparison goes by position: swapping two users counts as a change.
  for (std::size_t i = 0; !usersChanged && i < next.users.size(); ++i) {
    usersChanged = next.users[i].name != now.users[i].name ||
                   next.users[i].passwordHash != now.users[i].passwordHash;
  }
  if (usersChanged) {
    LogLine("reload: users and metrics_need_credentials take effect at the next start only");
  }
  const CameraSet::Changes changes = running->cameras->Apply(next.cameras);
  LogLine("reloaded " + running->configPath + ": " + Summary(changes));
  // The next reload compares with what is stored here, so a change of users is reported once, not
  // at every later reload of the same file.
  running->config.cameras = next.cameras;
  running->config.users = next.users;
  running->config.metricsNeedCredentials = next.metricsNeedCredentials;
  // Keeps the signal source attached; removing it would leave later SIGHUPs without this callback.
  return G_SOURCE_CONTINUE;
}

// Only makes g_main_loop_run return; the teardown follows in main. The source stays attached, so
// main can still remove it by its id.
gboolean Quit(gpointer data) {
  auto* running = static_cast<Running*>(data);
  LogLine("stopping");
  g_main_loop_quit(running->loop);
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "kavrel-gateway: holds one NSS session per configured camera and re-serves each as RTSP "
      "(rtsp://LISTEN:RTSP_PORT/NAME)."};
  std::string configPath;
  bool check = false;
  app.add_option("CONFIG", configPath, "The configuration file (YAML)")->required();
  app.add_flag("--check", check,
               "Read and check the configuration, print the first fault (FILE:LINE: KEY: "
               "MESSAGE) and exit");
  app.set_version_flag("--version", std::string("kavrel-gateway ") + KAVREL_GATEWAY_VERSION);
  app.footer(
      "Signals: SIGHUP reloads CONFIG (a faulty file is refused whole, the running cameras "
      "stay); SIGINT and SIGTERM stop.\n"
      "Output: one JSON line on standard output once serving, {\"event\":\"started\","
      "\"rtsp_port\":N,\"http_port\":N,...}; log lines on standard error.\n"
      "Exit codes: 0 stopped by a signal, or --check found CONFIG good; 1 CONFIG is faulty; 2 "
      "bad arguments; 3 could not start (kavrelsrc not found, a port in use).");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 prints the help, version or error text here and returns 0 for --help and --version.
    // Its various nonzero codes, such as the one for a missing CONFIG, all become 2.
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }

  auto loaded = kavrel::gateway::LoadGatewayConfig(configPath);
  if (!loaded.config) {
    std::fprintf(stderr, "%s\n", loaded.error->Describe().c_str());
    return kExitBadConfig;
  }
  // Done before GStreamer is initialised, so a check needs neither the plugin nor a free port.
  if (check) {
    std::printf("%s: good, %zu cameras\n", configPath.c_str(), loaded.config->cameras.size());
    return kExitOk;
  }

  // Writing to a socket whose peer has gone would otherwise end the whole process; ignored, the
  // write fails with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);
  // Must precede FindKavrelsrc, which queries the registry that this sets up.
  gst_init(&argc, &argv);
  if (!FindKavrelsrc()) {
    LogLine(
        "the GStreamer element kavrelsrc is not found: install the Kavrel GStreamer plugin "
        "(libgstkavrel.so) into GStreamer's plugin folder, or set GST_PLUGIN_PATH to its folder "
        "(gst-inspect-1.0 kavrelsrc checks it)");
    return kExitCannotStart;
  }

  Running running;
  running.configPath = configPath;
  // The loaded configuration is moved from and not read again. The reference below names the copy
  // that Reload updates.
  running.config = std::move(*loaded.config);
  const GatewayConfig& config = running.config;

  // The users guard RTSP and HTTP alike. Without users the configuration reader has already
  // refused any address but loopback.
  auto credentials = std::make_shared<const kavrel::gateway::CredentialStore>(config.users);
  if (credentials->Empty() && !kavrel::gateway::IsLoopbackAddress(config.listenAddress)) {
    LogLine("not listening on " + config.listenAddress +
            " without users: add users, or listen "
            "on 127.0.0.1");
    return kExitCannotStart;
  }
  // With no users the pointer stays null and the RTSP service is constructed without an
  // authenticator.
  GstRTSPAuth* auth = credentials->Empty() ? nullptr : kavrel::gateway::NewRtspAuth(credentials);
  kavrel::gateway::RtspService rtsp(config.listenAddress, config.rtspPort, auth);
  if (auth != nullptr) g_object_unref(auth);  // the service holds its own reference
  std::string error;
  if (!rtsp.Start(&error)) {
    LogLine(error);
    return kExitCannotStart;
  }
  // Viewers on other machines need a name they can reach: a wildcard listen address is named by
  // the host's name.
  const bool wildcard = config.listenAddress == "0.0.0.0" || config.listenAddress == "::";
  std::string host = wildcard ? g_get_host_name() : config.listenAddress;
  // An IPv6 literal needs brackets in a URL, or its colons would run into the port: "::1" becomes
  // "[::1]". Host names and IPv4 addresses contain no colon and pass unchanged.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  {
    // Declared before the HTTP, WebRTC and web stream services, which all take a reference to it:
    // destruction runs in reverse, so they go first.
    CameraSet cameras(&rtsp, host);
    // Set, like the snapshot encoder, before Apply brings in the first cameras. When a recorder
    // cannot start, the reason is logged and null is returned, so the failure stays with that
    // camera and does not stop the gateway.
    cameras.SetRecorderFactory(
        [](const std::string& camera, const kavrel::gateway::RecordingSettings& settings)
            -> std::shared_ptr<kavrel::gateway::Recorder> {
          auto recorder = std::make_shared<kavrel::gateway::SegmentRecorder>(camera, settings);
          std::string why;
          if (!recorder->Start(&why)) {
            LogLine("camera " + camera + ": cannot record: " + why);
            return nullptr;
          }
          return recorder;
        });
    cameras.SetSnapshotEncoder(kavrel::gateway::EncodeJpeg);
    running.cameras = &cameras;
    kavrel::gateway::HttpService http(cameras, credentials, config.metricsNeedCredentials,
                                      config.listenAddress, config.httpPort);
    http.SetVersion(KAVREL_GATEWAY_VERSION);
    kavrel::gateway::AddWebPage(http);
    kavrel::gateway::WebRtcService webrtc(cameras, config.listenAddress);
    webrtc.Register(http);
    if (!http.Start(&error)) {
      LogLine(error);
      rtsp.Stop();
      return kExitCannotStart;
    }
    // The browsers' MSE and MJPEG views, on the HTTP server's paths.
    kavrel::gateway::WebStreamService webStreams(cameras, http.Server());
    // The service is built only once the HTTP server has started, and is declared after it because
    // the server has to outlive it.
    webStreams.Start();
    // The first Apply starts from an empty set and goes through the same call as a reload.
    const CameraSet::Changes changes = cameras.Apply(config.cameras);
    const std::uint16_t httpPort = http.Port();
    const nlohmann::json started = {{"event", "started"},
                                    {"rtsp_port", rtsp.port()},
                                    {"http_port", httpPort},
                                    {"listen", config.listenAddress},
                                    {"cameras", config.cameras.size()},
                                    {"pid", static_cast<long>(getpid())}};
    std::printf("%s\n", started.dump().c_str());
    // Standard output is fully buffered when it is a pipe, so without the flush a waiting caller
    // would not see the line while the gateway runs.
    std::fflush(stdout);
    LogLine("serving RTSP on " + config.listenAddress + ":" + std::to_string(rtsp.port()) +
            ", HTTP on port " + std::to_string(httpPort) + ", " + Summary(changes));

    running.loop = g_main_loop_new(nullptr, FALSE);
    const guint hup = g_unix_signal_add(SIGHUP, Reload, &running);
    const guint intr = g_unix_signal_add(SIGINT, Quit, &running);
    const guint term = g_unix_signal_add(SIGTERM, Quit, &running);
    g_main_loop_run(running.loop);
    // Detached before the loop is released and before the stops below: WebStreamService::Stop runs
    // the main context itself, and a signal dispatched there would reach Quit with a released
    // loop, or Reload in the middle of the teardown.
    g_source_remove(hup);
    g_source_remove(intr);
    g_source_remove(term);
    g_main_loop_unref(running.loop);

    // Viewers of the feeds end first and the cameras last, since the web streams must remove their
    // viewers while the cameras still run.
    webrtc.Stop();
    webStreams.Stop();
    rtsp.Stop();
    cameras.StopAll();
  }
  // The RTSP clients' and media threads.
  gst_rtsp_thread_pool_cleanup();
  LogLine("stopped");
  return kExitOk;
}
