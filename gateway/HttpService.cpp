// gateway/HttpService.cpp - the HTTP API and metrics over libsoup's server.
#include "HttpService.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "LoginSessions.h"
#include "Metrics.h"
#include "RtspAuth.h"

namespace kavrel::gateway {

namespace {

// Answers HTTP requests for camera state, recording, snapshots, metrics and browser logins through
// libsoup's server. A request passes two callbacks in order: OnHeaders leads to CheckHeaders,
// which can refuse it from its headers alone, then OnRequest leads to Dispatch, which copies it
// into an HttpRequest, lets Route choose a handler and writes the returned HttpResponse back with
// Respond. The built-in handlers take camera data from GatewayControl. Callbacks and handlers
// share the route table, the open paths and two plain counters without a lock here, so they depend
// on running on one thread.
constexpr const char* kCamerasPath = "/api/cameras";
// The trailing slash matters: Route treats a key as a prefix only when it ends in '/', and
// CameraRoute cuts exactly this many characters off the path.
constexpr const char* kCameraPrefix = "/api/cameras/";
constexpr const char* kMetricsPath = "/metrics";
constexpr const char* kSessionPath = "/api/session";
constexpr const char* kLoginPath = "/api/login";
constexpr const char* kLogoutPath = "/api/logout";
// The page sends this header with its own requests: a 401 to it carries a challenge the browser
// does not answer with its own login dialog (the page shows its form instead).
constexpr const char* kPageHeader = "X-Kavrel-Page";
constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";
// A recording switch is a few bytes; anything much longer is not one.
constexpr std::size_t kMaxControlBody = 4096;

// Whether path fits a registered pattern: one with '*' segments ("/api/cameras/*/webrtc"), each
// standing for one non-empty segment without '/'.
bool MatchesPattern(std::string_view pattern, std::string_view path) {
  // Plain keys are turned away here, so that Route's pattern step cannot pick one ahead of the
  // prefix rules.
  if (pattern.find('*') == std::string_view::npos) return false;
  while (!pattern.empty() && !path.empty()) {
    const std::size_t p = pattern.find('/'), q = path.find('/');
    // When no '/' is left, the position is npos and substr takes the rest, so the last segment
    // needs no special case.
    const std::string_view want = pattern.substr(0, p), have = path.substr(0, q);
    if (want == "*" ? have.empty() : want != have) return false;
    if ((p == std::string_view::npos) != (q == std::string_view::npos)) return false;
    if (p == std::string_view::npos) return true;
    pattern.remove_prefix(p + 1);
    path.remove_prefix(q + 1);
  }
  return pattern.empty() && path.empty();
}

// HEAD is let through with GET, so handlers build the same status and headers for both.
bool IsGet(const std::string& method) { return method == "GET" || method == "HEAD"; }

HttpResponse MethodNotAllowed(const char* allow) {
  HttpResponse response = HttpResponse::Error(SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
  response.headers.emplace_back("Allow", allow);
  return response;
}

HttpResponse NoSuchCamera(std::string_view name) {
  return HttpResponse::Error(SOUP_STATUS_NOT_FOUND,
                             "no camera named \"" + std::string(name) + "\"");
}

}  // namespace

// Serializes on one line without indentation. The content type stays at the struct's default,
// which is already JSON.
HttpResponse HttpResponse::Json(unsigned status, const nlohmann::ordered_json& value) {
  HttpResponse response;
  response.status = status;
  // Invalid UTF-8 in a camera's text (a reason from the network) is replaced, not thrown.
  response.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return response;
}

HttpResponse HttpResponse::Error(unsigned status, const std::string& message) {
  return Json(status, nlohmann::ordered_json{{"error", message}});
}

// The ordered JSON type keeps members in the order written here, so reordering the list changes
// the API's output.
nlohmann::ordered_json CameraToJson(const CameraStatus& camera) {
  // Starts as an explicit object so that a camera without statistics shows {} and not null. If a
  // name occurs twice, the later value replaces the earlier one and keeps its place.
  nlohmann::ordered_json stats = nlohmann::ordered_json::object();
  for (const auto& [name, value] : camera.streamStats) stats[name] = value;
  return nlohmann::ordered_json{
      {"name", camera.name},
      {"state", CameraStateName(camera.state)},
      {"reason", camera.reason},
      {"rtsp_url", camera.rtspUrl},
      {"codec", camera.codec},
      {"width", camera.width},
      {"height", camera.height},
      {"fps", camera.framesPerSecond},
      {"bitrate", camera.bitsPerSecond},
      {"reconnects", camera.reconnects},
      {"viewers", camera.viewers},
      {"bytes_served", camera.bytesServed},
      {"recording", camera.recording},
      {"bytes_recorded", camera.bytesRecorded},
      {"segments", camera.segments},
      {"stats", std::move(stats)},
  };
}

// The handlers capture this, which ties them to the object's address; the class therefore cannot
// be copied. control is held by reference and must outlive the service. Uptime counts from here,
// not from Start.
HttpService::HttpService(GatewayControl& control,
                         std::shared_ptr<const CredentialStore> credentials,
                         bool metricsNeedCredentials, std::string address, std::uint16_t port)
    : control_(control),
      credentials_(std::move(credentials)),
      metricsNeedCredentials_(metricsNeedCredentials),
      address_(std::move(address)),
      port_(port),
      started_(std::chrono::steady_clock::now()) {
  AddHandler(kCamerasPath, [this](const HttpRequest& request) { return Cameras(request); });
  AddHandler(kCameraPrefix, [this](const HttpRequest& request) { return CameraRoute(request); });
  AddHandler(kMetricsPath, [this](const HttpRequest& request) { return Metrics(request); });
  AddHandler(kSessionPath, [this](const HttpRequest& request) { return Session(request); });
  AddHandler(kLoginPath, [this](const HttpRequest& request) { return Login(request); });
  AddHandler(kLogoutPath, [this](const HttpRequest& request) { return Logout(request); });
  // A browser that has not logged in yet must reach these routes, otherwise the credentials check
  // would refuse the login request itself.
  openPaths_ = {kSessionPath, kLoginPath, kLogoutPath};
}

// server_ is null unless Start succeeded. Disconnecting first closes the listeners and
// connections, whose callbacks carry a raw pointer to this object.
HttpService::~HttpService() {
  if (server_ != nullptr) {
    soup_server_disconnect(server_);
    g_object_unref(server_);
  }
}

// Builds the server, installs the callbacks, then listens. A failure leaves server_ null, so Start
// may be called again; after a success a second call is refused.
bool HttpService::Start(std::string* error) {
  if (server_ != nullptr) {
    if (error != nullptr) *error = "already listening";
    return false;
  }
  // Parses a literal and does no name lookup, so "localhost" gives null and ends in the error
  // below.
  GSocketAddress* socketAddress = g_inet_socket_address_new_from_string(address_.c_str(), port_);
  if (socketAddress == nullptr) {
    if (error != nullptr) *error = "not an IP address: \"" + address_ + "\"";
    return false;
  }
  server_ = soup_server_new("server-header", "kavrel-gateway", nullptr);
  // Counts a request as it starts, before the credentials check, so refused requests are in the
  // figure too.
  g_signal_connect(server_, "request-started",
                   G_CALLBACK(+[](SoupServer*, SoupServerMessage*, gpointer self) {
                     ++static_cast<HttpService*>(self)->requests_;
                   }),
                   this);
  // The null path installs both callbacks for all paths: libsoup does no routing of its own here,
  // and unknown paths pass the credentials check before Route can answer 404.
  soup_server_add_early_handler(server_, nullptr, &HttpService::OnHeaders, this, nullptr);
  soup_server_add_handler(server_, nullptr, &HttpService::OnRequest, this, nullptr);

  GError* listenError = nullptr;
  const gboolean listening = soup_server_listen(
      server_, socketAddress, static_cast<SoupServerListenOptions>(0), &listenError);
  g_object_unref(socketAddress);
  if (!listening) {
    if (error != nullptr) {
      *error = "cannot listen on " + address_ + ":" + std::to_string(port_) + ": " +
               (listenError != nullptr ? listenError->message : "unknown error");
    }
    // Freed only after its message has been copied into *error above.
    g_clear_error(&listenError);
    g_object_unref(server_);
    // Without this reset the destructor would release the server a second time and a later Start
    // would report "already listening".
    server_ = nullptr;
    return false;
  }
  // The real port is read back from the first listening socket because port_ may be 0. The caller
  // owns the returned list but not the sockets in it, so only the list is freed; the local address
  // is a new reference and is released.
  GSList* listeners = soup_server_get_listeners(server_);
  if (listeners != nullptr) {
    GSocketAddress* local = g_socket_get_local_address(G_SOCKET(listeners->data), nullptr);
    if (local != nullptr) {
      boundPort_ = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
      g_object_unref(local);
    }
  }
  g_slist_free(listeners);
  return true;
}

// Registering a path again replaces its handler, built-in routes included.
void HttpService::AddHandler(std::string path, HttpHandler handler) {
  handlers_[std::move(path)] = std::move(handler);
}

void HttpService::OnHeaders(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                            gpointer self) {
  static_cast<HttpService*>(self)->CheckHeaders(message, path);
}

void HttpService::OnRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                            gpointer self) {
  static_cast<HttpService*>(self)->Dispatch(message, path);
}

// Headers are set with replace, so if a handler lists a name twice the last value stands.
// Connection is written after the handler's headers, which therefore cannot override it.
void Respond(SoupServerMessage* message, const HttpResponse& response) {
  soup_server_message_set_status(message, response.status, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
  }
  soup_message_headers_replace(headers, "Connection", "close");
  // The body is copied because response often is a temporary that is gone before libsoup has sent
  // the answer.
  soup_server_message_set_response(message, response.contentType.c_str(), SOUP_MEMORY_COPY,
                                   response.body.data(), response.body.size());
}

namespace {

// A missing address becomes an empty string, since a std::string may not be built from a null
// pointer. The log lines turn empty into "an unknown peer".
std::string PeerOf(SoupServerMessage* message) {
  const char* peer = soup_server_message_get_remote_host(message);
  return peer != nullptr ? peer : "";
}

}  // namespace

// Credentials come before the body checks, so a client without access gets 401 whatever body it
// announces. Returning without a status lets libsoup read the body and go on to OnRequest.
void HttpService::CheckHeaders(SoupServerMessage* message, const char* path) {
  // Before the body is read: a request that is refused here (its status set) goes no further,
  // and its body is never taken into memory.
  if (!Authorized(message, path != nullptr ? path : "/", PeerOf(message))) {
    HttpResponse response = HttpResponse::Error(SOUP_STATUS_UNAUTHORIZED, "credentials required");
    const bool fromPage =
        soup_message_headers_get_one(soup_server_message_get_request_headers(message),
                                     kPageHeader) != nullptr;
    response.headers.emplace_back("WWW-Authenticate", std::string(fromPage ? "Login" : "Basic") +
                                                          " realm=\"" + kAuthRealm + "\"");
    Respond(message, response);
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  const SoupEncoding encoding = soup_message_headers_get_encoding(headers);
  // A chunked body states no length up front, so the limit could not be applied before reading it.
  // With a Content-Length, 65536 bytes pass and 65537 are refused.
  if (encoding == SOUP_ENCODING_CHUNKED) {
    Respond(message, HttpResponse::Error(SOUP_STATUS_LENGTH_REQUIRED,
                                         "a request body needs a Content-Length"));
  } else if (encoding == SOUP_ENCODING_CONTENT_LENGTH &&
             soup_message_headers_get_content_length(headers) > kMaxRequestBody) {
    Respond(message, HttpResponse::Error(SOUP_STATUS_REQUEST_ENTITY_TOO_LARGE,
                                         "a request body may have " +
                                             std::to_string(kMaxRequestBody) + " bytes at most"));
  }
}

// Copies what handlers need out of libsoup's message, so they work on plain strings. Credentials
// are not looked at again: CheckHeaders has already let the request through.
void HttpService::Dispatch(SoupServerMessage* message, const char* path) {
  HttpRequest request;
  request.method = soup_server_message_get_method(message);
  request.path = path != nullptr ? path : "/";
  SoupMessageBody* body = soup_server_message_get_request_body(message);
  // A request without a body may have null data here; request.body then stays empty.
  if (body != nullptr && body->data != nullptr && body->length > 0) {
    request.body.assign(body->data, static_cast<std::size_t>(body->length));
  }
  request.peer = PeerOf(message);
  if (const char* cookies = soup_message_headers_get_one(
          soup_server_message_get_request_headers(message), "Cookie")) {
    request.sessionToken = LoginSessions::TokenFromCookies(cookies);
  }
  Respond(message, Route(request));
}

// The tests run from the most general exemption to the presented credentials, and the first that
// holds lets the request pass. A refusal is counted only when an Authorization header was present
// and rejected.
bool HttpService::Authorized(SoupServerMessage* message, const std::string& path,
                             const std::string& peer) {
  if (credentials_ == nullptr || credentials_->Empty()) return true;
  if (path == kMetricsPath && !metricsNeedCredentials_) return true;
  if (openPaths_.count(path) != 0) return true;
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  // A page that has logged in: its cookie's token.
  if (const char* cookies = soup_message_headers_get_one(headers, "Cookie")) {
    const std::string token = LoginSessions::TokenFromCookies(cookies);
    // An ended or unknown token is no refusal by itself: the request can still pass on its
    // Authorization header. The null argument means the user's name is not wanted.
    if (!token.empty() && logins_.Check(token, nullptr)) return true;
  }
  const char* authorization = soup_message_headers_get_one(headers, "Authorization");
  // No credentials: the 401 that follows is the challenge a client expects first.
  if (authorization == nullptr) return false;
  std::string user;
  if (credentials_->CheckBasic(authorization, &user)) return true;
  ++authRefusals_;
  // Escaping keeps the client's text on one log line: a line break in the name is shown as \n. The
  // result is allocated by GLib and must go back through g_free.
  gchar* shownUser = g_strescape(user.empty() ? "(unreadable)" : user.c_str(), nullptr);
  g_message("HTTP: refused credentials of user \"%s\" from %s", shownUser,
            peer.empty() ? "an unknown peer" : peer.c_str());
  g_free(shownUser);
  return false;
}

// Uses the first of three lookups that finds something, and answers 404 when none does. The method
// is left to the handler.
HttpResponse HttpService::Route(const HttpRequest& request) {
  // The exact path, else a pattern with '*' segments, else the longest registered prefix (a path
  // ending in '/') that it starts with.
  const HttpHandler* handler = nullptr;
  if (auto exact = handlers_.find(request.path); exact != handlers_.end()) {
    handler = &exact->second;
  } else if (const auto pattern =
                 std::find_if(handlers_.begin(), handlers_.end(),
                              [&](const auto& h) { return MatchesPattern(h.first, request.path); });
             pattern != handlers_.end()) {
    handler = &pattern->second;
  } else {
    std::size_t best = 0;
    for (const auto& [prefix, candidate] : handlers_) {
      // For "/api/cameras/door/recording", a registered "/" sets best to 1, then "/api/cameras/"
      // raises it to 13 and wins. The result does not depend on the order of the map.
      if (!prefix.empty() && prefix.back() == '/' && prefix.size() > best &&
          request.path.compare(0, prefix.size(), prefix) == 0) {
        best = prefix.size();
        handler = &candidate;
      }
    }
  }
  return handler != nullptr ? (*handler)(request)
                            : HttpResponse::Error(SOUP_STATUS_NOT_FOUND, "no such path");
}

HttpResponse HttpService::Cameras(const HttpRequest& request) {
  if (!IsGet(request.method)) return MethodNotAllowed("GET, HEAD");
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const CameraStatus& camera : control_.Cameras()) list.push_back(CameraToJson(camera));
  return HttpResponse::Json(SOUP_STATUS_OK, list);
}

// Splits the path into a camera name and an optional action. "/api/cameras/door/recording" leaves
// "door/recording": slash is 4, name is "door" and action is "recording".
HttpResponse HttpService::CameraRoute(const HttpRequest& request) {
  // NAME, NAME/recording or NAME/snapshot.jpg
  const std::string_view rest = std::string_view(request.path).substr(std::strlen(kCameraPrefix));
  const std::size_t slash = rest.find('/');
  const std::string_view name = rest.substr(0, slash);
  const std::string_view action =
      slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  if (name.empty()) return HttpResponse::Error(SOUP_STATUS_NOT_FOUND, "no such path");

  // Tests slash and not an empty action, so "door" is the camera itself, while "door/" has an
  // empty action and ends in the 404 at the bottom.
  if (slash == std::string_view::npos) {
    if (!IsGet(request.method)) return MethodNotAllowed("GET, HEAD");
    CameraStatus status;
    if (!control_.Camera(name, &status)) return NoSuchCamera(name);
    return HttpResponse::Json(SOUP_STATUS_OK, CameraToJson(status));
  }

  if (action == "recording") {
    if (request.method != "POST") return MethodNotAllowed("POST");
    if (request.body.size() > kMaxControlBody) {
      return HttpResponse::Error(SOUP_STATUS_BAD_REQUEST, "body too long");
    }
    // With exceptions turned off, malformed or empty text gives a discarded value, which the next
    // test turns into a 400.
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    // The order of the tests matters: the body is const, and operator[] on a const object requires
    // the key to exist, so contains has to come first.
    if (body.is_discarded() || !body.is_object() || !body.contains("on") ||
        !body["on"].is_boolean()) {
      return HttpResponse::Error(
          SOUP_STATUS_BAD_REQUEST,
          "the body must be a JSON object {\"on\": true} or {\"on\": false}");
    }
    std::string error;
    switch (control_.SetRecording(name, body["on"].get<bool>(), &error)) {
      case ControlResult::kOk:
        break;
      case ControlResult::kNoSuchCamera:
        return NoSuchCamera(name);
      case ControlResult::kNotAvailable:
        return HttpResponse::Error(SOUP_STATUS_SERVICE_UNAVAILABLE,
                                   error.empty() ? "recording is not available" : error);
      case ControlResult::kFailed:
        return HttpResponse::Error(SOUP_STATUS_INTERNAL_SERVER_ERROR,
                                   error.empty() ? "recording could not be switched" : error);
    }
    // The status is fetched after the switch so that the answer shows the camera after the change.
    // The camera set may have changed between the two calls.
    CameraStatus status;
    if (!control_.Camera(name, &status)) return NoSuchCamera(name);  // removed meanwhile
    return HttpResponse::Json(SOUP_STATUS_OK, CameraToJson(status));
  }

  if (action == "snapshot.jpg") {
    if (!IsGet(request.method)) return MethodNotAllowed("GET, HEAD");
    std::vector<std::uint8_t> jpeg;
    std::string error;
    switch (control_.Snapshot(name, &jpeg, &error)) {
      case ControlResult::kOk: {
        HttpResponse response;
        response.contentType = "image/jpeg";
        response.body.assign(jpeg.begin(), jpeg.end());
        // The image behind this URL changes with the camera's key frames, so a cached copy would
        // show an old picture.
        response.headers.emplace_back("Cache-Control", "no-store");
        return response;
      }
      case ControlResult::kNoSuchCamera:
        return NoSuchCamera(name);
      case ControlResult::kNotAvailable: {
        HttpResponse response = HttpResponse::Error(SOUP_STATUS_SERVICE_UNAVAILABLE,
                                                    error.empty() ? "no key frame yet" : error);
        response.headers.emplace_back("Retry-After", "1");
        return response;
      }
      case ControlResult::kFailed:
        return HttpResponse::Error(SOUP_STATUS_INTERNAL_SERVER_ERROR,
                                   error.empty() ? "the snapshot failed" : error);
    }
  }
  return HttpResponse::Error(SOUP_STATUS_NOT_FOUND, "no such path");
}

// The request being answered is already in requests_, as it was counted when it started. Uptime
// uses the steady clock, so setting the system time does not move it.
HttpResponse HttpService::Metrics(const HttpRequest& request) {
  if (!IsGet(request.method)) return MethodNotAllowed("GET, HEAD");
  GatewayFigures figures;
  figures.uptimeSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
  figures.httpRequests = requests_;
  figures.httpAuthRefusals = authRefusals_;
  figures.rtspAuthRefusals = RtspAuthRefusals();
  figures.version = version_;
  HttpResponse response;
  response.contentType = kMetricsContentType;
  response.body = FormatMetrics(control_.Cameras(), figures);
  return response;
}

// This only waives the credentials; the path still needs a handler from AddHandler. The comparison
// is exact, so opening "/" does not open the paths below it.
void HttpService::AddOpenPath(std::string path) { openPaths_.insert(std::move(path)); }

// Lets a page find out whether it must show a login form. Not being logged in is a normal 200 with
// a null user; without configured users login_required is false and a cookie is ignored.
HttpResponse HttpService::Session(const HttpRequest& request) {
  if (!IsGet(request.method)) return MethodNotAllowed("GET, HEAD");
  const bool loginRequired = credentials_ != nullptr && !credentials_->Empty();
  std::string user;
  const bool loggedIn =
      loginRequired && !request.sessionToken.empty() && logins_.Check(request.sessionToken, &user);
  nlohmann::ordered_json body{{"login_required", loginRequired}, {"user", nullptr}};
  if (loggedIn) body["user"] = user;
  return HttpResponse::Json(SOUP_STATUS_OK, body);
}

HttpResponse HttpService::Login(const HttpRequest& request) {
  if (request.method != "POST") return MethodNotAllowed("POST");
  // With no users there is nothing to check, so any login succeeds with a null user, and no
  // session or cookie is made.
  if (credentials_ == nullptr || credentials_->Empty()) {
    return HttpResponse::Json(SOUP_STATUS_OK, {{"user", nullptr}});
  }
  // A body over 4096 bytes is not parsed but replaced by a JSON null, which fails is_object below
  // and gets the same 400 as malformed text.
  const nlohmann::json body = request.body.size() <= kMaxControlBody
                                  ? nlohmann::json::parse(request.body, nullptr, false)
                                  : nlohmann::json();
  if (!body.is_object() || !body.contains("user") || !body["user"].is_string() ||
      !body.contains("password") || !body["password"].is_string()) {
    return HttpResponse::Error(SOUP_STATUS_BAD_REQUEST,
                               "the body must be a JSON object {\"user\": ..., \"password\": ...}");
  }
  const std::string user = body["user"].get<std::string>();
  if (!credentials_->Check(user, body["password"].get<std::string>())) {
    // Shares the counter with refused Basic credentials in Authorized, so the metric covers both
    // ways in.
    ++authRefusals_;
    gchar* shownUser = g_strescape(user.c_str(), nullptr);
    g_message("HTTP: refused the login of user \"%s\" from %s", shownUser,
              request.peer.empty() ? "an unknown peer" : request.peer.c_str());
    g_free(shownUser);
    HttpResponse response =
        HttpResponse::Error(SOUP_STATUS_UNAUTHORIZED, "wrong user name or password");
    response.headers.emplace_back("WWW-Authenticate",
                                  std::string("Login realm=\"") + kAuthRealm + "\"");
    return response;
  }
  // A session begins only after the password was accepted. The cookie's Max-Age is the session's
  // idle lifetime in seconds, taken from the same constant so that the two stay equal.
  const std::string token = logins_.Begin(user);
  HttpResponse response = HttpResponse::Json(SOUP_STATUS_OK, {{"user", user}});
  // Not readable by the page's script, and never sent with a request another site starts.
  response.headers.emplace_back(
      "Set-Cookie", std::string(kSessionCookie) + "=" + token +
                        "; Path=/; HttpOnly; SameSite=Strict; Max-Age=" +
                        std::to_string(std::chrono::seconds(LoginSessions::kIdleLifetime).count()));
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

HttpResponse HttpService::Logout(const HttpRequest& request) {
  if (request.method != "POST") return MethodNotAllowed("POST");
  // A request without a token still gets 204 and the clearing cookie, so logging out twice does no
  // harm.
  if (!request.sessionToken.empty()) logins_.End(request.sessionToken);
  HttpResponse response;
  response.status = SOUP_STATUS_NO_CONTENT;
  // An empty value with Max-Age=0 makes the browser drop its cookie. Name and Path must equal
  // those set in Login, otherwise the browser would treat this as a different cookie and keep the
  // old one.
  response.headers.emplace_back(
      "Set-Cookie",
      std::string(kSessionCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  return response;
}

}  // namespace kavrel::gateway
