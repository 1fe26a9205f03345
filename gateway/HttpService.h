// gateway/HttpService.h - the gateway's HTTP side: the JSON API, the Prometheus metrics, and the
// place where later pages (the browser page at "/") register their handlers.
//
//   GET  /api/cameras                        200 [camera, ...]
//   GET  /api/cameras/NAME                   200 camera | 404 {"error": ...}
//   POST /api/cameras/NAME/recording         body {"on": true|false}: 200 camera (after the
//                                            change) | 400 bad body | 404 | 503 not available |
//                                            500 {"error": what failed}
//   GET  /api/cameras/NAME/snapshot.jpg      200 image/jpeg of the latest key frame | 404 |
//                                            503 before the first key frame (Retry-After: 1)
//   GET  /metrics                            200 text/plain; version=0.0.4 (see Metrics.h)
//   GET  /api/session                        200 {"login_required": bool, "user": name | null}
//   POST /api/login                          body {"user": ..., "password": ...}: 200 {"user"}
//                                            with a session cookie (LoginSessions.h) | 400 |
//                                            401 wrong user name or password
//   POST /api/logout                         204, the session ended and its cookie cleared
//
// A camera object: name, state, reason, rtsp_url, codec, width, height, fps, bitrate, reconnects,
// viewers, bytes_served, recording, bytes_recorded, segments and stats {name: value, ...} (the
// stream statistics in the camera's order). Every GET route answers HEAD too; another method on
// a known path is 405 with an Allow header; an unknown path is 404. Errors are JSON
// {"error": "..."}. Every answer carries Connection: close and the server ends the connection
// after it: libsoup 3.2 keeps a connection that idled after an answer and was then closed by
// its client for ever (one descriptor each).
//
// Access: when the credential store has users, every request (and /metrics only when
// metricsNeedCredentials) needs valid Basic credentials, checked by the CredentialStore as on
// the RTSP side, or the cookie of a login (the page's way: a browser puts no Basic credentials
// on a WebSocket or an <img>); a missing or wrong one is answered 401 with
// `WWW-Authenticate: Basic realm="kavrel-gateway"` before any handler runs, for unknown paths
// as well (so that they reveal nothing), and before the request's body is read. A request of
// the page's own (header X-Kavrel-Page) is challenged with the scheme "Login" instead, which
// browsers do not answer with a dialog of their own. The session, login and logout routes and
// the page's files (AddOpenPath) are open. A refused attempt
// is logged once, with the presented user name and the peer's address, never the password or the
// header.
//
// Threads: the server attaches to the thread-default GLib main context of the thread that calls
// Start (the gateway's main thread, which runs its GMainLoop); every handler runs there, one at a
// time. Construct, Start, AddHandler and destroy on that thread. A handler must not block for
// long: the snapshot route waits as long as GatewayControl::Snapshot does.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Credentials.h"
#include "GatewayControl.h"
#include "LoginSessions.h"

namespace kavrel::gateway {

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string path;    // as sent, without the query
  std::string body;
  std::string peer;          // the client's address
  std::string sessionToken;  // the login cookie's token, when the request carries one
};

struct HttpResponse {
  unsigned status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static HttpResponse Json(unsigned status, const nlohmann::ordered_json& value);
  static HttpResponse Error(unsigned status, const std::string& message);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

// Sets response as message's answer, with Connection: close (see the file's header); for a route
// that answers libsoup's message itself (a websocket, a streaming body) as the handlers' answers
// are.
void Respond(SoupServerMessage* message, const HttpResponse& response);

// A camera as the API shows it.
nlohmann::ordered_json CameraToJson(const CameraStatus& camera);

class HttpService {
 public:
  // Request bodies longer than this are refused (413) before they are read; bodies without a
  // length (chunked) are refused with 411.
  static constexpr std::int64_t kMaxRequestBody = 64 * 1024;

  // address: an IPv4 or IPv6 literal ("127.0.0.1", "0.0.0.0", "::"); port 0: the system picks
  // one (Port() tells which).
  HttpService(GatewayControl& control, std::shared_ptr<const CredentialStore> credentials,
              bool metricsNeedCredentials, std::string address, std::uint16_t port);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Listens; false with *error set when the address is not a literal or the port is taken.
  bool Start(std::string* error);
  // The port listened on (the chosen one when 0 was asked); 0 before Start.
  std::uint16_t Port() const { return boundPort_; }

  // Registers a handler for an exact path, or for every path under a prefix when path ends
  // with '/' ("/" takes every path no other handler has), or for a pattern whose '*' segments
  // each stand for one segment ("/api/cameras/*/webrtc"). An exact path wins, then a pattern,
  // then the longest prefix; a handler answers its own 405s. The built-in routes are registered
  // this way.
  void AddHandler(std::string path, HttpHandler handler);
  // An exact path that needs no credentials (the page's own files, which reveal nothing).
  void AddOpenPath(std::string path);
  // The server, for what a handler cannot do (websockets, streaming bodies).
  SoupServer* Server() const { return server_; }
  // Shown as kavrel_gateway_info{version=...}.
  void SetVersion(std::string version) { version_ = std::move(version); }

 private:
  // Once a request's headers are in (libsoup's early handler): credentials and the body's size.
  static void OnHeaders(SoupServer* server, SoupServerMessage* message, const char* path,
                        GHashTable* query, gpointer self);
  // Once the whole request is in.
  static void OnRequest(SoupServer* server, SoupServerMessage* message, const char* path,
                        GHashTable* query, gpointer self);
  void CheckHeaders(SoupServerMessage* message, const char* path);
  void Dispatch(SoupServerMessage* message, const char* path);
  // Whether the request may go on: no users, the open /metrics, or Basic credentials that the
  // store accepts. Counts and logs a refused attempt.
  bool Authorized(SoupServerMessage* message, const std::string& path, const std::string& peer);
  HttpResponse Route(const HttpRequest& request);

  HttpResponse Cameras(const HttpRequest& request);
  HttpResponse CameraRoute(const HttpRequest& request);
  HttpResponse Metrics(const HttpRequest& request);
  HttpResponse Session(const HttpRequest& request);
  HttpResponse Login(const HttpRequest& request);
  HttpResponse Logout(const HttpRequest& request);

  GatewayControl& control_;
  const std::shared_ptr<const CredentialStore> credentials_;
  const bool metricsNeedCredentials_;
  const std::string address_;
  const std::uint16_t port_;
  const std::chrono::steady_clock::time_point started_;
  // Everything below: the main-loop thread only (see the file's header).
  SoupServer* server_ = nullptr;
  std::uint16_t boundPort_ = 0;
  std::map<std::string, HttpHandler> handlers_;
  std::set<std::string> openPaths_;
  LoginSessions logins_;  // any thread (its own lock)
  std::string version_;
  std::uint64_t requests_ = 0;
  std::uint64_t authRefusals_ = 0;
};

}  // namespace kavrel::gateway
