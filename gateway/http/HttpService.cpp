// gateway/http/HttpService.cpp - the route table, the credentials check and the deferred
// answers over libsoup's server.
#include "http/HttpService.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kavrel::gateway {

namespace {

constexpr const char* kMetricsPath = "/metrics";
constexpr const char* kSessionPath = "/api/session";
constexpr const char* kLoginPath = "/api/login";
constexpr const char* kLogoutPath = "/api/logout";
// The page sends this header with its own requests: a 401 to it carries a challenge the browser
// does not answer with its own login dialog (the page shows its form instead).
constexpr const char* kPageHeader = "X-Kavrel-Page";
// A login is a few bytes; anything much longer is not one.
constexpr std::size_t kMaxLoginBody = 4096;
// How long Stop runs the main context for the last answers of the waiting requests to go out.
constexpr auto kStopGrace = std::chrono::seconds(2);

// Whether path fits a registered pattern: one with '*' segments ("/api/cameras/*/whep"), each
// standing for one non-empty segment without '/'.
bool MatchesPattern(std::string_view pattern, std::string_view path) {
  if (pattern.find('*') == std::string_view::npos) return false;
  while (!pattern.empty() && !path.empty()) {
    const std::size_t p = pattern.find('/'), q = path.find('/');
    const std::string_view want = pattern.substr(0, p), have = path.substr(0, q);
    if (want == "*" ? have.empty() : want != have) return false;
    if ((p == std::string_view::npos) != (q == std::string_view::npos)) return false;
    if (p == std::string_view::npos) return true;
    pattern.remove_prefix(p + 1);
    path.remove_prefix(q + 1);
  }
  return pattern.empty() && path.empty();
}

bool IsGet(const std::string& method) { return method == "GET" || method == "HEAD"; }

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (SameName(key, name)) return value;
  }
  return "";
}

std::string HttpRequest::QueryValue(std::string_view name) const {
  if (query.empty()) return "";
  GHashTable* form = soup_form_decode(query.c_str());
  std::string value;
  const std::string key(name);
  if (const auto* found = static_cast<const char*>(g_hash_table_lookup(form, key.c_str()))) {
    value = found;
  }
  g_hash_table_unref(form);
  return value;
}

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

HttpResponse HttpResponse::MethodNotAllowed(const char* allow) {
  HttpResponse response = Error(SOUP_STATUS_METHOD_NOT_ALLOWED, "method not allowed");
  response.headers.emplace_back("Allow", allow);
  return response;
}

HttpResponse HttpResponse::Unavailable(const std::string& message) {
  HttpResponse response = Error(SOUP_STATUS_SERVICE_UNAVAILABLE, message);
  response.headers.emplace_back("Retry-After", "1");
  return response;
}

HttpResponse HttpResponse::NoContent() {
  HttpResponse response;
  response.status =
      SOUP_STATUS_NO_CONTENT;  // no body is sent (the type stays, as libsoup wants one)
  return response;
}

std::string CameraRoute(std::string_view camera, std::string_view action) {
  std::string path = std::string(kCameraRoutePrefix) + std::string(camera);
  if (!action.empty()) path += "/" + std::string(action);
  return path;
}

std::string CameraNameOf(const HttpRequest& request) {
  std::string_view rest = request.path;
  if (rest.compare(0, std::strlen(kCameraRoutePrefix), kCameraRoutePrefix) != 0) return "";
  rest.remove_prefix(std::strlen(kCameraRoutePrefix));
  return std::string(rest.substr(0, rest.find('/')));
}

std::string PeerText(SoupServerMessage* message) {
  const char* peer = soup_server_message_get_remote_host(message);
  return peer != nullptr ? peer : "";
}

// --- Deferred answers.

// One paused message and its answer. The message, the sources, the handlers and `ended` are the
// main context's; the flags are read from any thread.
//
// While a message waits paused, libsoup does not look at its connection, so a client that left
// would go unseen until the answer is written. The socket is watched meanwhile: once it reads as
// ended (or failed), the client is gone, and the request ends at once with its connection shut
// (the answer, when it comes, goes nowhere). A client that sends more bytes (a pipelined
// request) is watched no further: those bytes are libsoup's to read.
struct DeferredAnswer {
  SoupServerMessage* message = nullptr;  // a reference while unanswered (main thread)
  GMainContext* context = nullptr;       // a reference
  GSource* timeout = nullptr;            // a reference while unanswered (main thread)
  GSource* hangupWatch = nullptr;        // a reference while unanswered and watched (main thread)
  gulong endHandlers[2] = {0, 0};        // "disconnected" and "finished" (main thread)
  // libsoup is done with the message (its connection closed): it must not be unpaused.
  bool ended = false;             // main thread
  std::atomic<bool> sent{false};  // an answer was given: later ones are ignored (any thread)
  std::atomic<bool> gone{false};  // the client left first

  ~DeferredAnswer() { g_main_context_unref(context); }
};

namespace {

using WeakAnswer = std::weak_ptr<DeferredAnswer>;

void DeleteWeakAnswer(gpointer data, GClosure*) { delete static_cast<WeakAnswer*>(data); }

void DropSource(GSource** source) {
  if (*source == nullptr) return;
  g_source_destroy(*source);
  g_source_unref(*source);
  *source = nullptr;
}

// Main thread: answers the paused message (once) and lets go of it. A message whose connection
// is gone is libsoup's no more, and is let go without an answer: libsoup asserts that a message
// it unpauses still has its connection.
void Finish(const std::shared_ptr<DeferredAnswer>& answer, const HttpResponse& response) {
  SoupServerMessage* message = std::exchange(answer->message, nullptr);
  if (message == nullptr) return;
  DropSource(&answer->timeout);
  DropSource(&answer->hangupWatch);
  for (gulong& handler : answer->endHandlers) {
    if (handler != 0) g_signal_handler_disconnect(message, handler);
    handler = 0;
  }
  if (!answer->ended) {
    Respond(message, response);
    soup_server_message_unpause(message);
  }
  g_object_unref(message);
}

// Main thread: the message's connection closed ("disconnected"), or libsoup finished with it.
void OnMessageEnded(SoupServerMessage*, gpointer data) {
  auto answer = static_cast<WeakAnswer*>(data)->lock();
  if (!answer) return;
  answer->ended = true;
  answer->gone.store(true);
  answer->sent.store(true);
  Finish(answer, HttpResponse());
}

// Main thread: the paused message's socket reads, or failed.
gboolean OnPausedSocket(GSocket* socket, GIOCondition, gpointer data) {
  auto answer = static_cast<WeakAnswer*>(data)->lock();
  if (!answer || answer->message == nullptr) return G_SOURCE_REMOVE;
  char byte = 0;
  const ssize_t peeked = recv(g_socket_get_fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return G_SOURCE_CONTINUE;
  }
  // Returning G_SOURCE_REMOVE ends this source; the answer lets go of its reference.
  g_source_unref(std::exchange(answer->hangupWatch, nullptr));
  if (peeked > 0) return G_SOURCE_REMOVE;  // the client sent more: not a hangup
  answer->gone.store(true);
  // An answer already on its way is written all the same (the idle that carries it owns it).
  if (answer->sent.exchange(true)) return G_SOURCE_REMOVE;
  // Shut, so that nothing is written to a client that left: libsoup's write fails, and it
  // closes the connection.
  g_socket_shutdown(socket, TRUE, TRUE, nullptr);
  Finish(answer, HttpResponse::Error(SOUP_STATUS_BAD_REQUEST, "the client left"));
  return G_SOURCE_REMOVE;
}

struct FinishLater {
  std::shared_ptr<DeferredAnswer> answer;
  HttpResponse response;
};

// Any thread: Finish on the main context.
void SendOnMainContext(const std::shared_ptr<DeferredAnswer>& answer, HttpResponse response) {
  if (answer->sent.exchange(true)) return;
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto* later = static_cast<FinishLater*>(data);
        Finish(later->answer, later->response);
        return G_SOURCE_REMOVE;
      },
      new FinishLater{answer, std::move(response)},
      [](gpointer data) { delete static_cast<FinishLater*>(data); });
  g_source_attach(source, answer->context);
  g_source_unref(source);
}

}  // namespace

struct HttpReply::Handle {
  explicit Handle(std::shared_ptr<DeferredAnswer> deferred) : answer(std::move(deferred)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    SendOnMainContext(answer, HttpResponse::Error(SOUP_STATUS_INTERNAL_SERVER_ERROR,
                                                  "the request ended without an answer"));
  }
  const std::shared_ptr<DeferredAnswer> answer;
};

void HttpReply::Send(HttpResponse response) const {
  SendOnMainContext(handle_->answer, std::move(response));
}

bool HttpReply::ClientGone() const { return handle_->answer->gone.load(); }

// --- The service.

HttpService::HttpService(std::shared_ptr<const CredentialStore> credentials,
                         bool metricsNeedCredentials, std::string address, std::uint16_t port)
    : credentials_(std::move(credentials)),
      metricsNeedCredentials_(metricsNeedCredentials),
      address_(std::move(address)),
      port_(port),
      started_(std::chrono::steady_clock::now()) {
  AddHandler(kSessionPath, [this](const HttpRequest& request) { return Session(request); });
  AddHandler(kLoginPath, [this](const HttpRequest& request) { return Login(request); });
  AddHandler(kLogoutPath, [this](const HttpRequest& request) { return Logout(request); });
  openPaths_ = {kSessionPath, kLoginPath, kLogoutPath};
}

HttpService::~HttpService() {
  Stop();
  if (context_ != nullptr) g_main_context_unref(context_);
}

void HttpService::Stop() {
  AnswerWaitingRequests();
  if (server_ != nullptr) {
    soup_server_disconnect(server_);
    g_object_unref(server_);
    server_ = nullptr;
  }
}

void HttpService::AnswerWaitingRequests() {
  std::vector<std::weak_ptr<DeferredAnswer>> pending;
  pending.swap(pending_);
  // The messages whose answers are to be written (references), and how many were.
  std::vector<SoupServerMessage*> writing;
  std::size_t written = 0;
  for (const auto& weak : pending) {
    const auto answer = weak.lock();
    if (!answer || answer->message == nullptr || answer->ended) continue;
    SoupServerMessage* message = SOUP_SERVER_MESSAGE(g_object_ref(answer->message));
    g_signal_connect(message, "finished", G_CALLBACK(+[](SoupServerMessage*, gpointer count) {
                       ++*static_cast<std::size_t*>(count);
                     }),
                     &written);
    writing.push_back(message);
    // One sent just before is on its way already, in an idle source of the context.
    if (!answer->sent.exchange(true)) {
      Finish(answer, HttpResponse::Unavailable("the gateway stops"));
    }
  }
  // libsoup writes on the main context, which no loop runs any more: it is run here until those
  // answers are out, so that they go before the connections close.
  if (!writing.empty() && context_ != nullptr && g_main_context_acquire(context_)) {
    bool expired = false;
    GSource* deadline =
        g_timeout_source_new(static_cast<guint>(std::chrono::milliseconds(kStopGrace).count()));
    g_source_set_callback(
        deadline,
        [](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(deadline, context_);
    while (written < writing.size() && !expired) g_main_context_iteration(context_, TRUE);
    g_source_destroy(deadline);
    g_source_unref(deadline);
    g_main_context_release(context_);
  }
  for (SoupServerMessage* message : writing) {
    g_signal_handlers_disconnect_by_data(message, &written);
    g_object_unref(message);
  }
}

bool HttpService::Start(std::string* error) {
  if (server_ != nullptr) {
    if (error != nullptr) *error = "already listening";
    return false;
  }
  GSocketAddress* socketAddress = g_inet_socket_address_new_from_string(address_.c_str(), port_);
  if (socketAddress == nullptr) {
    if (error != nullptr) *error = "not an IP address: \"" + address_ + "\"";
    return false;
  }
  if (context_ == nullptr) context_ = g_main_context_ref_thread_default();
  server_ = soup_server_new("server-header", "kavrel-gateway", nullptr);
  g_signal_connect(server_, "request-started",
                   G_CALLBACK(+[](SoupServer*, SoupServerMessage*, gpointer self) {
                     ++static_cast<HttpService*>(self)->requests_;
                   }),
                   this);
  soup_server_add_early_handler(server_, nullptr, &HttpService::OnHeaders, this, nullptr);
  g_signal_connect(server_, "request-read", G_CALLBACK(&HttpService::OnRequestRead), this);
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
    g_clear_error(&listenError);
    g_object_unref(server_);
    server_ = nullptr;
    return false;
  }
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

void HttpService::AddRoute(std::string path, Route route) {
  if (!routes_.emplace(path, std::move(route)).second) {
    std::fprintf(stderr, "kavrel-gateway: the HTTP route %s is registered twice\n", path.c_str());
    std::abort();
  }
}

void HttpService::AddHandler(std::string path, HttpHandler handler) {
  AddRoute(std::move(path), Route{std::move(handler), {}, {}});
}

void HttpService::AddDeferredHandler(std::string path, DeferredHttpHandler handler) {
  AddRoute(std::move(path), Route{{}, std::move(handler), {}});
}

void HttpService::AddMessageHandler(std::string path, MessageHttpHandler handler) {
  AddRoute(std::move(path), Route{{}, {}, std::move(handler)});
}

void HttpService::AddOpenPath(std::string path) { openPaths_.insert(std::move(path)); }

void HttpService::OnHeaders(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                            gpointer self) {
  static_cast<HttpService*>(self)->CheckHeaders(message, path);
}

void HttpService::OnRequestRead(SoupServer*, SoupServerMessage* message, gpointer data) {
  // Answered already (refused credentials, a body too large): not ours to touch.
  if (soup_server_message_get_status(message) != 0) return;
  auto* self = static_cast<HttpService*>(data);
  GUri* uri = soup_server_message_get_uri(message);
  const char* path = uri != nullptr ? g_uri_get_path(uri) : nullptr;
  const Route* route = self->Find(path != nullptr && *path != '\0' ? path : "/");
  if (route == nullptr || !route->message) return;
  route->message(message, self->RequestOf(message));
  if (soup_server_message_get_status(message) == 0) {
    Respond(message, HttpResponse::Error(SOUP_STATUS_INTERNAL_SERVER_ERROR, "no answer"));
  }
}

void HttpService::OnRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                            gpointer self) {
  static_cast<HttpService*>(self)->Dispatch(message, path);
}

void Respond(SoupServerMessage* message, const HttpResponse& response) {
  soup_server_message_set_status(message, response.status, nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  for (const auto& [name, value] : response.headers) {
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
  }
  soup_message_headers_replace(headers, "Connection", "close");
  soup_server_message_set_response(message, response.contentType.c_str(), SOUP_MEMORY_COPY,
                                   response.body.data(), response.body.size());
}

void HttpService::CheckHeaders(SoupServerMessage* message, const char* path) {
  // Before the body is read: a request that is refused here (its status set) goes no further,
  // and its body is never taken into memory.
  // A browser's CORS preflight never carries credentials; the route answers it (or 404s).
  const bool preflight = std::strcmp(soup_server_message_get_method(message), "OPTIONS") == 0;
  if (!preflight && !Authorized(message, path != nullptr ? path : "/", PeerText(message))) {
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

HttpRequest HttpService::RequestOf(SoupServerMessage* message) const {
  HttpRequest request;
  request.method = soup_server_message_get_method(message);
  GUri* uri = soup_server_message_get_uri(message);
  const char* path = uri != nullptr ? g_uri_get_path(uri) : nullptr;
  request.path = path != nullptr && *path != '\0' ? path : "/";
  const char* query = uri != nullptr ? g_uri_get_query(uri) : nullptr;
  if (query != nullptr) request.query = query;
  SoupMessageBody* body = soup_server_message_get_request_body(message);
  if (body != nullptr && body->data != nullptr && body->length > 0) {
    request.body.assign(body->data, static_cast<std::size_t>(body->length));
  }
  request.peer = PeerText(message);
  SoupMessageHeadersIter iter;
  soup_message_headers_iter_init(&iter, soup_server_message_get_request_headers(message));
  const char* name = nullptr;
  const char* value = nullptr;
  while (soup_message_headers_iter_next(&iter, &name, &value)) {
    request.headers.emplace_back(name, value);
  }
  if (const std::string cookies = request.Header("Cookie"); !cookies.empty()) {
    request.sessionToken = LoginSessions::TokenFromCookies(cookies.c_str());
  }
  return request;
}

void HttpService::Dispatch(SoupServerMessage* message, const char* path) {
  if (soup_server_message_get_status(message) != 0) return;  // a message route answered it
  const HttpRequest request = RequestOf(message);
  const Route* route = Find(path != nullptr ? path : "/");
  if (route == nullptr || route->message) {
    Respond(message, HttpResponse::Error(SOUP_STATUS_NOT_FOUND, "no such path"));
    return;
  }
  if (route->now) {
    Respond(message, route->now(request));
    return;
  }
  // Deferred: the message waits, paused, until its answer is sent from wherever the work runs.
  auto answer = std::make_shared<DeferredAnswer>();
  answer->message = SOUP_SERVER_MESSAGE(g_object_ref(message));
  answer->context = g_main_context_ref(context_);
  soup_server_message_pause(message);
  const char* const ends[] = {"disconnected", "finished"};
  for (std::size_t i = 0; i < std::size(ends); ++i) {
    answer->endHandlers[i] =
        g_signal_connect_data(message, ends[i], G_CALLBACK(&OnMessageEnded), new WeakAnswer(answer),
                              &DeleteWeakAnswer, static_cast<GConnectFlags>(0));
  }
  answer->timeout = g_timeout_source_new_seconds(
      static_cast<guint>(std::chrono::seconds(kDeferredLimit).count()));
  g_source_set_callback(
      answer->timeout,
      [](gpointer data) -> gboolean {
        if (auto answer = static_cast<WeakAnswer*>(data)->lock()) {
          answer->sent.store(true);
          Finish(answer,
                 HttpResponse::Error(SOUP_STATUS_GATEWAY_TIMEOUT, "no answer came in time"));
        }
        return G_SOURCE_REMOVE;
      },
      new WeakAnswer(answer), [](gpointer data) { delete static_cast<WeakAnswer*>(data); });
  g_source_attach(answer->timeout, context_);
  if (GSocket* socket = soup_server_message_get_socket(message)) {
    answer->hangupWatch = g_socket_create_source(
        socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
    g_source_set_callback(answer->hangupWatch, G_SOURCE_FUNC(&OnPausedSocket),
                          new WeakAnswer(answer),
                          [](gpointer data) { delete static_cast<WeakAnswer*>(data); });
    g_source_attach(answer->hangupWatch, context_);
  }
  pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                [](const auto& weak) { return weak.expired(); }),
                 pending_.end());
  pending_.push_back(answer);
  route->deferred(request, HttpReply(std::make_shared<HttpReply::Handle>(answer)));
}

bool HttpService::Authorized(SoupServerMessage* message, const std::string& path,
                             const std::string& peer) {
  if (credentials_ == nullptr || credentials_->Empty()) return true;
  if (path == kMetricsPath && !metricsNeedCredentials_) return true;
  if (openPaths_.count(path) != 0) return true;
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  // A page that has logged in: its cookie's token.
  if (const char* cookies = soup_message_headers_get_one(headers, "Cookie")) {
    const std::string token = LoginSessions::TokenFromCookies(cookies);
    if (!token.empty() && logins_.Check(token, nullptr)) return true;
  }
  const char* authorization = soup_message_headers_get_one(headers, "Authorization");
  // No credentials: the 401 that follows is the challenge a client expects first.
  if (authorization == nullptr) return false;
  std::string user;
  if (credentials_->CheckBasic(authorization, &user)) return true;
  ++authRefusals_;
  gchar* shownUser = g_strescape(user.empty() ? "(unreadable)" : user.c_str(), nullptr);
  g_message("HTTP: refused credentials of user \"%s\" from %s", shownUser,
            peer.empty() ? "an unknown peer" : peer.c_str());
  g_free(shownUser);
  return false;
}

const HttpService::Route* HttpService::Find(const std::string& path) const {
  // The exact path, else a pattern with '*' segments, else the longest registered prefix (a path
  // ending in '/') that it starts with.
  if (auto exact = routes_.find(path); exact != routes_.end()) return &exact->second;
  for (const auto& [pattern, route] : routes_) {
    if (MatchesPattern(pattern, path)) return &route;
  }
  const Route* best = nullptr;
  std::size_t longest = 0;
  for (const auto& [prefix, route] : routes_) {
    if (!prefix.empty() && prefix.back() == '/' && prefix.size() > longest &&
        path.compare(0, prefix.size(), prefix) == 0) {
      longest = prefix.size();
      best = &route;
    }
  }
  return best;
}

HttpResponse HttpService::Session(const HttpRequest& request) {
  if (!IsGet(request.method)) return HttpResponse::MethodNotAllowed("GET, HEAD");
  const bool loginRequired = credentials_ != nullptr && !credentials_->Empty();
  std::string user;
  const bool loggedIn =
      loginRequired && !request.sessionToken.empty() && logins_.Check(request.sessionToken, &user);
  nlohmann::ordered_json body{{"login_required", loginRequired}, {"user", nullptr}};
  if (loggedIn) body["user"] = user;
  return HttpResponse::Json(SOUP_STATUS_OK, body);
}

HttpResponse HttpService::Login(const HttpRequest& request) {
  if (request.method != "POST") return HttpResponse::MethodNotAllowed("POST");
  if (credentials_ == nullptr || credentials_->Empty()) {
    return HttpResponse::Json(SOUP_STATUS_OK, {{"user", nullptr}});
  }
  const nlohmann::json body = request.body.size() <= kMaxLoginBody
                                  ? nlohmann::json::parse(request.body, nullptr, false)
                                  : nlohmann::json();
  if (!body.is_object() || !body.contains("user") || !body["user"].is_string() ||
      !body.contains("password") || !body["password"].is_string()) {
    return HttpResponse::Error(SOUP_STATUS_BAD_REQUEST,
                               "the body must be a JSON object {\"user\": ..., \"password\": ...}");
  }
  const std::string user = body["user"].get<std::string>();
  if (!credentials_->Check(user, body["password"].get<std::string>())) {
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
  if (request.method != "POST") return HttpResponse::MethodNotAllowed("POST");
  if (!request.sessionToken.empty()) logins_.End(request.sessionToken);
  HttpResponse response;
  response.status = SOUP_STATUS_NO_CONTENT;
  response.headers.emplace_back(
      "Set-Cookie",
      std::string(kSessionCookie) + "=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0");
  return response;
}

}  // namespace kavrel::gateway
