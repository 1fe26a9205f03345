// gateway/main.cpp - kavrel-gateway's program: its arguments, its signals and its exit codes
// around the gateway (app/Gateway.h).
//
// The main thread runs a GLib main loop: SIGHUP reloads the configuration (a faulty file is
// refused whole and the running cameras stay), SIGINT and SIGTERM stop. Once every listener is
// bound, one JSON line on standard output names the ports actually bound, so that a caller that
// gave port 0 learns them; a port that cannot be bound ends the program at once with exit 3.
// Everything else is log lines on standard error.
#include <glib-unix.h>
#include <gst/gst.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "app/Gateway.h"
#include "common/Log.h"
#include "conf/GatewayConfig.h"

namespace {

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

struct Running {
  kavrel::gateway::Gateway* gateway = nullptr;
  GMainLoop* loop = nullptr;
};

gboolean Reload(gpointer data) {
  static_cast<Running*>(data)->gateway->Reload();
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
    const int code = app.exit(e);
    return code == 0 ? kExitOk : kExitUsage;
  }

  auto loaded = kavrel::gateway::LoadGatewayConfig(configPath);
  if (!loaded.config) {
    std::fprintf(stderr, "%s\n", loaded.error->Describe().c_str());
    return kExitBadConfig;
  }
  if (check) {
    std::printf("%s: good, %zu cameras\n", configPath.c_str(), loaded.config->cameras.size());
    return kExitOk;
  }

  std::signal(SIGPIPE, SIG_IGN);
  gst_init(&argc, &argv);
  if (!FindKavrelsrc()) {
    LogLine(
        "the GStreamer element kavrelsrc is not found: install the Kavrel GStreamer plugin "
        "(libgstkavrel.so) into GStreamer's plugin folder, or set GST_PLUGIN_PATH to its folder "
        "(gst-inspect-1.0 kavrelsrc checks it)");
    return kExitCannotStart;
  }

  kavrel::gateway::Gateway gateway(configPath, std::move(*loaded.config), KAVREL_GATEWAY_VERSION);
  std::string error;
  if (!gateway.Start(&error)) {
    LogLine(error);
    return kExitCannotStart;
  }
  std::printf("%s\n", gateway.Started().dump().c_str());
  std::fflush(stdout);

  Running running;
  running.gateway = &gateway;
  running.loop = g_main_loop_new(nullptr, FALSE);
  const guint hup = g_unix_signal_add(SIGHUP, Reload, &running);
  const guint intr = g_unix_signal_add(SIGINT, Quit, &running);
  const guint term = g_unix_signal_add(SIGTERM, Quit, &running);
  g_main_loop_run(running.loop);
  g_source_remove(hup);
  g_source_remove(intr);
  g_source_remove(term);
  g_main_loop_unref(running.loop);
  gateway.Stop();
  LogLine("stopped");
  return kExitOk;
}
