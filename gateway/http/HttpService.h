// gateway/http/HttpService.h - the gateway's HTTP server: one route table that every part
// registers its routes in, the credentials every request is checked against, and the page's
// login.
//
//   GET  /api/session    200 {"login_required": bool, "user": name | null}
//   POST /api/login      body {"user": ..., "password": ...}: 200 {"user"} with a session cookie
//                        (LoginSessions.h) | 400 | 401 wrong user name or password
//   POST /api/logout     204, the session ended and its cookie cleared
//
// The other routes are registered by their parts: the API and the metrics (api/), the browser
// views (servers/), the page (web/). Every answer carries Connection: close and the server ends
// the connection after it: libsoup 3.2 keeps a connection that idled after an answer and was
// then closed by its client for ever (one descriptor each). Errors are JSON {"error": "..."}.
//
// Access: when the credential store has users, every request (and /metrics only when
// metricsNeedCredentials) needs valid Basic credentials, checked by the CredentialStore as on
// the RTSP side, or the cookie of a login (the page's way: a browser puts no Basic credentials
// on a WebSocket or an <img>); a missing or wrong one is answered 401 with
// `WWW-Authenticate: Basic realm="kavrel-gateway"` before any handler runs, for unknown paths
// as well (so that they reveal nothing), and before the request's body is read. A request of
// the page's own (header X-Kavrel-Page) is challenged with the scheme "Login" instead, which
// browsers do not answer with a dialog of their own. The session, login and logout routes and
// the page's files (AddOpenPath) are open; so is every OPTIONS request (a browser's CORS
// preflight carries no credentials). A refused attempt is logged once, with the presented user
// name and the peer's address, never the password or the header.
//
// Threads: the server attaches to the thread-default GLib main context of the thread that calls
// Start (the gateway's main thread, which runs its GMainLoop); every handler runs there, one at a
// time, and none may wait: a route whose answer takes time (a key frame to come, a file to
// close, a picture to encode) is registered with AddDeferredHandler, hands the work elsewhere
// and answers through its HttpReply when it is done, while the message waits paused and the
// loop serves everyone else. Construct, Start, Add* and destroy on the main thread.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/Credentials.h"
#include "auth/LoginSessions.h"

namespace kavrel::gateway {

struct HttpRequest {
  std::string method;  // "GET", "HEAD", "POST", ...
  std::string path;    // as sent, without the query
  std::string query;   // as sent, without the '?'; empty when none
  std::string body;
  std::string peer;          // the client's address (PeerText)
  std::string sessionToken;  // the login cookie's token, when the request carries one
  // The request's headers as sent (names in their case); Header looks one up by name in any case.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of a header; empty when the request has none.
  std::string Header(std::string_view name) const;
  // The value of a query parameter (percent-decoded); empty when absent.
  std::string QueryValue(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static HttpResponse Json(unsigned status, const nlohmann::ordered_json& value);
  static HttpResponse Error(unsigned status, const std::string& message);
  // 405 with the methods the path takes ("GET, HEAD").
  static HttpResponse MethodNotAllowed(const char* allow);
  // 503 with Retry-After: 1, for something that will be there in a moment.
  static HttpResponse Unavailable(const std::string& message);
  // 204 without a body.
  static HttpResponse NoContent();
};

// The path every camera's routes hang under, each part registering its own: NAME (the API),
// NAME/recording, NAME/snapshot.jpg, NAME/whep, NAME/mse, NAME/mjpeg.
inline constexpr const char* kCameraRoutePrefix = "/api/cameras/";
// kCameraRoutePrefix + camera (+ "/" + action): a camera's route, or a pattern ("*").
std::string CameraRoute(std::string_view camera, std::string_view action = "");
// The camera of a request to one of its routes (the segment after kCameraRoutePrefix).
std::string CameraNameOf(const HttpRequest& request);

// The client's address as the log and the limits name it: the remote host's text, or "" when
// libsoup cannot tell.
std::string PeerText(SoupServerMessage* message);

// Sets response as message's answer, with Connection: close (see the file's header); for a route
// that answers libsoup's message itself (a websocket, a streaming body) as the handlers' answers
// are.
void Respond(SoupServerMessage* message, const HttpResponse& response);

// The answer to a deferred request, sent from any thread once the work is done. A copy refers to
// the same answer; the first Send goes to the client (on the main context), later ones are
// ignored. A reply dropped unsent answers 500, so that no client waits for ever. Whether the
// client is still there can be asked from any thread (a route may skip work for one that left):
// the service watches the connection while the request waits, and a client that closes it (or
// only its sending side: it is taken to have left) ends the request at once, its connection shut
// and whatever is sent after ignored.
struct DeferredAnswer;
class HttpReply {
 public:
  struct Handle;  // the answer; the last copy's end answers 500 when nothing was sent
  explicit HttpReply(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  void Send(HttpResponse response) const;
  bool ClientGone() const;

 private:
  std::shared_ptr<Handle> handle_;
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;
using DeferredHttpHandler = std::function<void(const HttpRequest&, HttpReply)>;
// A route that answers libsoup's message itself (a websocket upgrade, a streaming body): called
// once the request is read, with the request as the other handlers see it; it must set the
// message's status before it returns.
using MessageHttpHandler = std::function<void(SoupServerMessage*, const HttpRequest&)>;

class HttpService {
 public:
  // Request bodies longer than this are refused (413) before they are read; bodies without a
  // length (chunked) are refused with 411.
  static constexpr std::int64_t kMaxRequestBody = 64 * 1024;
  // A deferred answer not sent within this long is answered 504.
  static constexpr std::chrono::seconds kDeferredLimit{30};

  // address: an IPv4 or IPv6 literal ("127.0.0.1", "0.0.0.0", "::"); port 0: the system picks
  // one (Port() tells which).
  HttpService(std::shared_ptr<const CredentialStore> credentials, bool metricsNeedCredentials,
              std::string address, std::uint16_t port);
  ~HttpService();
  HttpService(const HttpService&) = delete;
  HttpService& operator=(const HttpService&) = delete;

  // Listens; false with *error set when the address is not a literal or the port is taken.
  bool Start(std::string* error);
  // Answers the deferred requests still waiting (503), runs the main context until those
  // answers are written (a few seconds at most), then closes every connection and stops
  // listening. Idempotent.
  void Stop();
  // The port listened on (the chosen one when 0 was asked); 0 before Start.
  std::uint16_t Port() const { return boundPort_; }

  // Registers a route for an exact path, or for every path under a prefix when path ends
  // with '/' ("/" takes every path no other route has), or for a pattern whose '*' segments
  // each stand for one segment ("/api/cameras/*/whep"). An exact path wins, then a pattern,
  // then the longest prefix; a handler answers its own 405s. Registering a path twice is a
  // fault in the program (it aborts), so that no part takes another's route unseen.
  void AddHandler(std::string path, HttpHandler handler);
  void AddDeferredHandler(std::string path, DeferredHttpHandler handler);
  void AddMessageHandler(std::string path, MessageHttpHandler handler);
  // An exact path that needs no credentials (the page's own files, which reveal nothing).
  void AddOpenPath(std::string path);

  // The server's figures, for the metrics. Main thread.
  std::uint64_t requests() const { return requests_; }
  std::uint64_t authRefusals() const { return authRefusals_; }
  std::chrono::steady_clock::time_point started() const { return started_; }

 private:
  struct Route {
    HttpHandler now;
    DeferredHttpHandler deferred;
    MessageHttpHandler message;
  };
  void AddRoute(std::string path, Route route);
  // Stop's first part: the deferred requests' answers out.
  void AnswerWaitingRequests();
  // Once a request's headers are in (libsoup's early handler): credentials and the body's size.
  static void OnHeaders(SoupServer* server, SoupServerMessage* message, const char* path,
                        GHashTable* query, gpointer self);
  // Once the whole request is in, before the server's handlers: the message routes.
  static void OnRequestRead(SoupServer* server, SoupServerMessage* message, gpointer self);
  // The server's handler: the other routes.
  static void OnRequest(SoupServer* server, SoupServerMessage* message, const char* path,
                        GHashTable* query, gpointer self);
  void CheckHeaders(SoupServerMessage* message, const char* path);
  void Dispatch(SoupServerMessage* message, const char* path);
  // Whether the request may go on: no users, the open /metrics, or Basic credentials that the
  // store accepts. Counts and logs a refused attempt.
  bool Authorized(SoupServerMessage* message, const std::string& path, const std::string& peer);
  const Route* Find(const std::string& path) const;
  HttpRequest RequestOf(SoupServerMessage* message) const;

  HttpResponse Session(const HttpRequest& request);
  HttpResponse Login(const HttpRequest& request);
  HttpResponse Logout(const HttpRequest& request);

  const std::shared_ptr<const CredentialStore> credentials_;
  const bool metricsNeedCredentials_;
  const std::string address_;
  const std::uint16_t port_;
  const std::chrono::steady_clock::time_point started_;
  GMainContext* context_ = nullptr;  // the main context (a reference), from Start
  // Everything below: the main-loop thread only (see the file's header).
  SoupServer* server_ = nullptr;
  std::uint16_t boundPort_ = 0;
  std::map<std::string, Route> routes_;
  std::set<std::string> openPaths_;
  LoginSessions logins_;  // any thread (its own lock)
  std::uint64_t requests_ = 0;
  std::uint64_t authRefusals_ = 0;
  // The deferred answers not sent yet, so that Stop can answer them.
  std::vector<std::weak_ptr<DeferredAnswer>> pending_;
};

}  // namespace kavrel::gateway
