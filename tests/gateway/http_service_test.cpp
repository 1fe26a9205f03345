// tests/gateway/http_service_test.cpp - the HTTP API over a real socket: routes, JSON shapes,
// status codes (401/404/405/400/500/503), credentials, handlers added later, and the deferred
// answers (a slow request holds no other, a full work queue, Stop and a client that leaves while
// its answer is pending).
#include "http/HttpService.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "GatewayTestSupport.h"
#include "web/WebPage.h"

namespace kavrel::gateway {
namespace {

using testing::Basic;
using testing::FakeControl;
using testing::HttpClient;
using testing::HttpReply;
using testing::kTestWait;
using testing::Latch;
using testing::OpenAtExit;
using testing::SampleCamera;
using testing::ServiceThread;
using namespace std::chrono_literals;

// Runs the gateway's HTTP service against a FakeControl that stands in for the cameras, so a test
// can set the outcome of a snapshot or a recording switch and then read back which switches
// arrived. Most tests build the fake, start a ServiceThread on it with a credential store, and
// send requests through an HttpClient to the port the thread reports. An empty store leaves the
// API open; the store with bob makes guarded paths ask for credentials or a session cookie. An
// optional callback registers extra handlers on the service. The LoginSessions tests need no
// socket and pass their own times instead of waiting.
std::shared_ptr<const CredentialStore> NoUsers() {
  return std::make_shared<const CredentialStore>(std::vector<UserConfig>{});
}
std::shared_ptr<const CredentialStore> Bob() {
  return std::make_shared<const CredentialStore>(
      std::vector<UserConfig>{{"bob", testing::kBobHash}});
}

// The order matters: tests take front as element 0 of the list and yard.2 as element 1. The dot in
// the second name makes sure that a camera name in a path is not cut at a dot.
FakeControl TwoCameras() {
  return FakeControl({SampleCamera("front", CameraState::kStreaming),
                      SampleCamera("yard.2", CameraState::kRetrying)});
}

// The last argument turns exceptions off: a body that is not JSON becomes a discarded value, for
// which is_object() and is_array() are false, so a check fails with its message instead of a throw
// ending the test.
nlohmann::json Parse(const HttpReply& reply) {
  return nlohmann::json::parse(reply.body, nullptr, false);
}

TEST(HttpService, CameraObjectsHaveTheirFields) {
  // The loss is the sum of the counters of frames not delivered whole, and of nothing else.
  CameraStatus lossy = SampleCamera("front", CameraState::kStreaming);
  lossy.streamStats.emplace_back("frames-with-hole", 3);
  lossy.streamStats.emplace_back("dropped-duplicate", 4);
  FakeControl control({lossy, SampleCamera("yard.2", CameraState::kRetrying)});
  ServiceThread server(control, NoUsers(), false);
  ASSERT_GT(server.Port(), 0);
  HttpClient client(server.Port());

  const HttpReply list = client.Send("GET", "/api/cameras");
  ASSERT_EQ(list.status, 200u) << list.transportError;
  EXPECT_EQ(list.contentType, "application/json");
  const nlohmann::json cameras = Parse(list);
  ASSERT_TRUE(cameras.is_array()) << list.body;
  ASSERT_EQ(cameras.size(), 2u);
  const char* const keys[] = {"name",      "state",          "reason",   "rtsp_url",
                              "codec",     "width",          "height",   "fps",
                              "bitrate",   "reconnects",     "viewers",  "bytes_served",
                              "recording", "bytes_recorded", "segments", "loss",
                              "stats"};
  const nlohmann::json& front = cameras[0];
  EXPECT_EQ(front.size(), std::size(keys)) << front.dump();
  for (const char* key : keys) EXPECT_TRUE(front.contains(key)) << key;
  EXPECT_EQ(front["name"], "front");
  EXPECT_EQ(front["state"], "streaming");
  EXPECT_EQ(front["rtsp_url"], "rtsp://127.0.0.1:8554/front");
  EXPECT_EQ(front["width"], 1920);
  EXPECT_EQ(front["fps"], 25.5);
  EXPECT_EQ(front["bytes_served"], 123456789012ull);
  EXPECT_EQ(front["recording"], false);
  EXPECT_EQ(front["stats"]["packetsReceived"], 1000);
  EXPECT_EQ(front["stats"].size(), 8u);
  EXPECT_EQ(front["loss"], 7);
  EXPECT_EQ(cameras[1]["loss"], 0);
  EXPECT_EQ(cameras[1]["state"], "retrying");
  EXPECT_EQ(cameras[1]["reason"], "no frame for 5000 ms");

  const HttpReply one = client.Send("GET", "/api/cameras/yard.2");
  ASSERT_EQ(one.status, 200u);
  EXPECT_EQ(Parse(one), cameras[1]);
}

// Sends a table of requests to one server, then looks at what reached the cameras. The final count
// of recording calls depends on the rows, so a new row that switches recording must be counted
// there too.
TEST(HttpService, RoutesAnswerWithTheirStatus) {
  FakeControl control = TwoCameras();
  // This result turns the snapshot of front into a 503, while the same request for the unknown
  // camera nope must still be a 404.
  control.SetSnapshot(ControlResult::kNotAvailable, {}, "");
  ServiceThread server(control, NoUsers(), false);
  ASSERT_GT(server.Port(), 0);
  HttpClient client(server.Port());
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    unsigned status;
    const char* allow;  // the Allow header of a 405
  };
  // A path that matches no route is a 404, also when it merely begins like one (/api/camerasX) or
  // ends in a bare slash. A known path with the wrong method is a 405 that names the methods it
  // takes, HEAD among them where GET is. The recording body must be an object whose "on" is a real
  // boolean: 1, "yes" and [true] are each a 400.
  const Case cases[] = {
      {"GET", "/api/cameras/nope", "", 404, ""},
      {"GET", "/api/cameras/", "", 404, ""},
      {"GET", "/api/camerasX", "", 404, ""},
      {"GET", "/api/cameras/front/other", "", 404, ""},
      {"GET", "/", "", 404, ""},
      {"GET", "/nothing/here", "", 404, ""},
      {"DELETE", "/api/cameras", "", 405, "GET, HEAD"},
      {"POST", "/api/cameras/front", "{}", 405, "GET, HEAD"},
      {"GET", "/api/cameras/front/recording", "", 405, "POST"},
      {"PUT", "/api/cameras/front/snapshot.jpg", "", 405, "GET, HEAD"},
      {"POST", "/metrics", "", 405, "GET, HEAD"},
      {"HEAD", "/api/cameras", "", 200, ""},
      {"GET", "/api/cameras/front/snapshot.jpg", "", 503, ""},
      {"GET", "/api/cameras/nope/snapshot.jpg", "", 404, ""},
      {"POST", "/api/cameras/front/recording", "", 400, ""},
      {"POST", "/api/cameras/front/recording", "not json", 400, ""},
      {"POST", "/api/cameras/front/recording", "[true]", 400, ""},
      {"POST", "/api/cameras/front/recording", "{\"on\": \"yes\"}", 400, ""},
      {"POST", "/api/cameras/front/recording", "{\"off\": true}", 400, ""},
      {"POST", "/api/cameras/front/recording", "{\"on\": 1}", 400, ""},
      {"POST", "/api/cameras/nope/recording", "{\"on\": true}", 404, ""},
  };
  for (const Case& c : cases) {
    const std::string what = std::string(c.method) + " " + c.path + " " + c.body;
    // The third argument is the Authorization value, left empty because this server has no users.
    const HttpReply reply = client.Send(c.method, c.path, "", c.body);
    EXPECT_EQ(reply.status, c.status) << what << " " << reply.transportError << reply.body;
    // Compared for each row, not just the 405s: a 200, 400, 404 or 503 must come without an Allow
    // value.
    EXPECT_EQ(reply.allow, c.allow) << what;
    // Errors share one JSON shape, an object with a string "error". The table's only HEAD row
    // expects 200, so a reply that may not have a body does not get here.
    if (c.status >= 400) {
      const nlohmann::json error = Parse(reply);
      EXPECT_TRUE(error.is_object() && error.contains("error") && error["error"].is_string())
          << what << ": " << reply.body;
    }
    if (std::string(c.method) == "HEAD") {
      EXPECT_TRUE(reply.body.empty()) << what;
    }
  }
  // A body over the bound is refused before it is read.
  const std::string huge(HttpService::kMaxRequestBody + 1, ' ');
  // One byte more than the bound is enough. The body is nothing but spaces, which would be a 400
  // if it were parsed, so the 413 shows that its size was judged and not its content.
  EXPECT_EQ(client.Send("POST", "/api/cameras/front/recording", "", huge).status, 413u);
  // Only the well-formed switch of a known camera went through to the cameras.
  const auto calls = control.RecordingCalls();
  // The one logged call is the last row: its body is valid, so the switch is passed on, and the
  // 404 follows from the cameras not knowing nope. The rows answered with 400 and the oversized
  // body leave no call behind.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "nope");
}

// Walks one camera through on, off and two kinds of failure, and finds the four attempts in the
// fake's log.
TEST(HttpService, RecordingSwitchReportsTheCamerasAnswer) {
  FakeControl control = TwoCameras();
  ServiceThread server(control, NoUsers(), false);
  ASSERT_GT(server.Port(), 0);
  HttpClient client(server.Port());

  HttpReply reply = client.Send("POST", "/api/cameras/front/recording", "", "{\"on\": true}");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(Parse(reply)["recording"], true);
  // Reading the camera through the other route shows that the switch changed its state and that
  // the first reply did not just echo the request.
  EXPECT_EQ(Parse(client.Send("GET", "/api/cameras/front"))["recording"], true);
  reply = client.Send("POST", "/api/cameras/front/recording", "", "{\"on\": false}");
  EXPECT_EQ(Parse(reply)["recording"], false);

  // From here on the fake refuses switches. kFailed becomes a 500, and the text given here must
  // reach the client unchanged as "error".
  control.FailRecording(ControlResult::kFailed, "cannot create /rec/front: Permission denied");
  reply = client.Send("POST", "/api/cameras/front/recording", "", "{\"on\": true}");
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(Parse(reply)["error"], "cannot create /rec/front: Permission denied");
  // Replaces the failure set above: kNotAvailable is a 503, the same mapping the snapshot route
  // uses.
  control.FailRecording(ControlResult::kNotAvailable, "");
  reply = client.Send("POST", "/api/cameras/front/recording", "", "{\"on\": true}");
  EXPECT_EQ(reply.status, 503u);

  const auto calls = control.RecordingCalls();
  // Refused switches are logged as well: on, off, then the attempts that ended in 500 and 503.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0], std::make_pair(std::string("front"), true));
  EXPECT_EQ(calls[1], std::make_pair(std::string("front"), false));
}

TEST(HttpService, SnapshotIsTheCamerasJpeg) {
  FakeControl control = TwoCameras();
  // The zero bytes are there on purpose: a body handled as a C string would end after the first
  // two bytes.
  const std::vector<std::uint8_t> jpeg = {0xff, 0xd8, 0x00, 0x01, 0x02, 0x00, 0xff, 0xd9};
  control.SetSnapshot(ControlResult::kOk, jpeg, "");
  ServiceThread server(control, NoUsers(), false);
  ASSERT_GT(server.Port(), 0);
  HttpClient client(server.Port());
  HttpReply reply = client.Send("GET", "/api/cameras/front/snapshot.jpg");
  ASSERT_EQ(reply.status, 200u);
  EXPECT_EQ(reply.contentType, "image/jpeg");
  // The reply body holds chars, which may be signed; copying them into uint8_t makes 0xff compare
  // as 255 and not as -1.
  EXPECT_EQ(std::vector<std::uint8_t>(reply.body.begin(), reply.body.end()), jpeg);

  // The running server must ask the fake again for this request; a snapshot kept from the first
  // one would still answer 200.
  control.SetSnapshot(ControlResult::kFailed, {}, "the frame does not decode");
  reply = client.Send("GET", "/api/cameras/front/snapshot.jpg");
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(Parse(reply)["error"], "the frame does not decode");
}

// Sends the same few paths with different Authorization values. The number of rows with refused
// credentials feeds the metrics check at the end.
TEST(HttpService, CredentialsGuardEveryPath) {
  FakeControl control = TwoCameras();
  ServiceThread server(control, Bob(), /*metricsNeedCredentials=*/false);
  ASSERT_GT(server.Port(), 0);
  HttpClient client(server.Port());
  const std::string right = Basic(std::string("bob:") + testing::kBobPassword);
  struct Case {
    const char* name;
    const char* path;
    std::string authorization;
    unsigned status;
  };
  // Credentials are judged before the path: /secret is a 401 without them and a 404 only with
  // them, so a stranger cannot learn which paths exist. /metrics answers without any because the
  // flag above leaves it open.
  const Case cases[] = {
      {"no credentials", "/api/cameras", "", 401},
      {"wrong password", "/api/cameras", Basic("bob:guess"), 401},
      {"unknown user", "/api/cameras", Basic("eve:open sesame"), 401},
      {"garbage", "/api/cameras", "Basic ###", 401},
      {"other scheme", "/api/cameras", "Bearer xyz", 401},
      {"right", "/api/cameras", right, 200},
      {"right, one camera", "/api/cameras/front", right, 200},
      {"unknown path, no credentials", "/secret", "", 401},
      {"unknown path, right", "/secret", right, 404},
      {"metrics open", "/metrics", "", 200},
  };
  for (const Case& c : cases) {
    const HttpReply reply = client.Send("GET", c.path, c.authorization);
    EXPECT_EQ(reply.status, c.status) << c.name << " " << reply.transportError;
    // A 401 has to name the scheme and realm, which is what makes a browser or HTTP client offer
    // credentials.
    if (c.status == 401) {
      EXPECT_EQ(reply.wwwAuthenticate, "Basic realm=\"kavrel-gateway\"") << c.name;
    }
  }
  // A switch without credentials does not reach the cameras.
  EXPECT_EQ(client.Send("POST", "/api/cameras/front/recording", "", "{\"on\": true}").status, 401u);
  // The 401 alone would not prove this: the log shows that the switch was stopped before it had an
  // effect.
  EXPECT_TRUE(control.RecordingCalls().empty());
  // Four requests presented credentials that were refused (a request without any is a
  // challenge, not a refusal).
  const HttpReply metrics = client.Send("GET", "/metrics");
  // The four are the wrong password, the unknown user, the garbage and the other scheme. The
  // newline in the searched text keeps a count such as 40 from matching.
  EXPECT_NE(metrics.body.find("kavrel_gateway_auth_refusals_total{protocol=\"http\"} 4\n"),
            std::string::npos)
      << metrics.body;
}

// The page's way in: a login whose cookie then stands for the credentials, on every guarded path,
// until the logout; a wrong password gets a challenge no browser answers with its own dialog.
TEST(HttpService, PageLoginGivesACookieThatStandsForCredentials) {
  FakeControl control = TwoCameras();
  ServiceThread server(control, Bob(), /*metricsNeedCredentials=*/false);
  ASSERT_GT(server.Port(), 0);
  HttpClient client(server.Port());
  // This header marks a request as the page's own. With it, a 401 carries the scheme Login in
  // place of Basic.
  const HttpClient::Headers page = {{"X-Kavrel-Page", "1"}};

  // The session route answers without credentials, since the page has to learn whether a login is
  // needed. Nobody logged in is a JSON null, not an empty name.
  EXPECT_EQ(Parse(client.Send("GET", "/api/session")),
            nlohmann::json({{"login_required", true}, {"user", nullptr}}));
  struct Case {
    const char* name;
    std::string body;
    unsigned status;
  };
  // Two kinds of refusal: a well-formed body with credentials that do not match is a 401, and a
  // body without both a string user and a string password is a 400.
  const Case refused[] = {
      {"wrong password", R"({"user": "bob", "password": "guess"})", 401},
      {"unknown user", R"({"user": "eve", "password": "guess"})", 401},
      {"not JSON", "user=bob&password=x", 400},
      {"password not a string", R"({"user": "bob", "password": 7})", 400},
      {"no user", R"({"password": "x"})", 400},
  };
  for (const Case& c : refused) {
    const HttpReply reply = client.Send("POST", "/api/login", "", c.body, page);
    EXPECT_EQ(reply.status, c.status) << c.name;
    // A failed login must not hand out a cookie, whatever the reason.
    EXPECT_EQ(reply.setCookie, "") << c.name;
    if (c.status == 401) {
      EXPECT_EQ(reply.wwwAuthenticate, "Login realm=\"kavrel-gateway\"") << c.name;
    }
  }
  // The page's own requests are challenged with the scheme browsers leave to the page.
  EXPECT_EQ(client.Send("GET", "/api/cameras", "", "", page).wwwAuthenticate,
            "Login realm=\"kavrel-gateway\"");

  // The body is pasted together without JSON escaping, which works as long as the test password
  // has no quote or backslash in it.
  const HttpReply login = client.Send(
      "POST", "/api/login", "",
      std::string(R"({"user": "bob", "password": ")") + testing::kBobPassword + "\"}", page);
  ASSERT_EQ(login.status, 200u) << login.body;
  // rfind with position 0 is a prefix test. It is an ASSERT because the token is cut out below by
  // this prefix's length.
  ASSERT_EQ(login.setCookie.rfind("kavrel_session=", 0), 0u) << login.setCookie;
  // HttpOnly keeps scripts in the page from reading the cookie, and SameSite=Strict keeps browsers
  // from sending it with requests that start on another site.
  EXPECT_NE(login.setCookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(login.setCookie.find("SameSite=Strict"), std::string::npos);
  // "kavrel_session=" is 15 characters long, so the token runs from index 15 up to the semicolon
  // before the first attribute.
  const std::string token = login.setCookie.substr(15, login.setCookie.find(';') - 15);
  ASSERT_EQ(token.size(), 64u);
  // Another cookie stands in front, so the service has to find its own by name instead of taking
  // the start of the header.
  const HttpClient::Headers cookie = {{"Cookie", "theme=dark; kavrel_session=" + token}};

  // No Authorization and no page header go along here: the cookie alone has to open reading, and
  // in the next request switching as well.
  EXPECT_EQ(client.Send("GET", "/api/cameras", "", "", cookie).status, 200u);
  EXPECT_EQ(
      client.Send("POST", "/api/cameras/front/recording", "", R"({"on": true})", cookie).status,
      200u);
  EXPECT_EQ(Parse(client.Send("GET", "/api/session", "", "", cookie)),
            nlohmann::json({{"login_required", true}, {"user", "bob"}}));
  // Another token, or one changed in a digit, is nobody's.
  std::string forged = token;
  // Picks a different character in either case ('7' becomes 'a', 'a' becomes 'b'), so the length
  // stays the same and the token is certain to differ.
  forged[0] = forged[0] == 'a' ? 'b' : 'a';
  // Three ways to be wrong: one character off, the right length but not issued here, and the wrong
  // length.
  for (const std::string& other : {forged, std::string(64, '0'), std::string("short")}) {
    EXPECT_EQ(
        client.Send("GET", "/api/cameras", "", "", {{"Cookie", "kavrel_session=" + other}}).status,
        401u)
        << other;
  }
  EXPECT_EQ(client.Send("POST", "/api/logout", "", "", cookie).status, 204u);
  // The client still sends the old cookie, so this 401 shows that the logout ended the session in
  // the server and did not merely ask the browser to forget it.
  EXPECT_EQ(client.Send("GET", "/api/cameras", "", "", cookie).status, 401u);
}

// The page's files need no credentials (they hold no data); everything else still does.
TEST(HttpService, PageFilesAreOpenAndTheRestIsNot) {
  FakeControl control = TwoCameras();
  // The callback gets the service itself, which is how AddWebPage can register the page's paths
  // beside the built-in routes.
  ServiceThread server(control, Bob(), false, [](HttpService& service) { AddWebPage(service); });
  ASSERT_GT(server.Port(), 0);
  HttpClient client(server.Port());
  const std::string right = Basic(std::string("bob:") + testing::kBobPassword);
  struct Case {
    const char* method;
    const char* path;
    std::string authorization;
    unsigned status;
    const char* contentType;
  };
  // Only the page's exact paths are open. /index.html is not one of them, so it is a 401 without
  // credentials and a 404 with them. HEAD reports the same type as GET, and the 405 on "/" is a
  // JSON error although the page itself is HTML.
  const Case cases[] = {
      {"GET", "/", "", 200, "text/html; charset=utf-8"},
      {"HEAD", "/", "", 200, "text/html; charset=utf-8"},
      {"GET", "/app.js", "", 200, "text/javascript; charset=utf-8"},
      {"GET", "/app.css", "", 200, "text/css; charset=utf-8"},
      {"POST", "/", "", 405, "application/json"},
      {"GET", "/index.html", "", 401, "application/json"},
      {"GET", "/index.html", right, 404, "application/json"},
      {"GET", "/app.js.map", right, 404, "application/json"},
      {"GET", "/api/cameras", "", 401, "application/json"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = client.Send(c.method, c.path, c.authorization);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(reply.contentType, c.contentType) << c.method << " " << c.path;
  }
  // Ties the page to the table above: the script it loads is the /app.js that is served without
  // credentials.
  EXPECT_NE(client.Send("GET", "/").body.find("<script src=\"/app.js\""), std::string::npos);
}

// Times are passed in as arguments, so hours and days go by without waiting.
TEST(LoginSessions, TokensLiveWhileUsedAndNoLongerThanTheirLimit) {
  using Clock = LoginSessions::Clock;
  const Clock::time_point t0 = Clock::now();
  LoginSessions sessions;
  const std::string token = sessions.Begin("bob", t0);
  std::string user;
  // Used every 11 hours, it lives on to its last day; an idle one ends after 12 hours.
  Clock::time_point t = t0;
  // Looks one step ahead, so t stays below the total limit and each Check in the loop must
  // succeed. A successful Check counts as use and starts the idle time anew.
  while (t + std::chrono::hours(11) < t0 + LoginSessions::kMaxLifetime) {
    t += std::chrono::hours(11);
    ASSERT_TRUE(sessions.Check(token, &user, t)) << (t - t0) / std::chrono::hours(1) << " h";
  }
  EXPECT_EQ(user, "bob");
  // It is the total limit that ends this session, not idleness: the last use was at most 11 hours
  // before kMaxLifetime, so only 11 hours and 1 minute have passed, less than the 12 idle hours
  // allowed.
  EXPECT_FALSE(
      sessions.Check(token, &user, t0 + LoginSessions::kMaxLifetime + std::chrono::minutes(1)));
  const std::string idle = sessions.Begin("ann", t0);
  EXPECT_FALSE(
      sessions.Check(idle, &user, t0 + LoginSessions::kIdleLifetime + std::chrono::minutes(1)));
  // A full table lets the least recently used go.
  std::vector<std::string> tokens;
  // Begins one session more than the table holds, a second apart, which makes u0 the one used
  // longest ago when the last one needs room.
  for (std::size_t i = 0; i < LoginSessions::kMaxSessions + 1; ++i) {
    tokens.push_back(sessions.Begin("u" + std::to_string(i), t0 + std::chrono::seconds(i)));
  }
  EXPECT_EQ(sessions.Count(), LoginSessions::kMaxSessions);
  // One hour is well within the idle time, so the first token can only be gone because it was
  // pushed out. The newest one, checked at the same moment, still holds.
  EXPECT_FALSE(sessions.Check(tokens.front(), &user, t0 + std::chrono::hours(1)));
  EXPECT_TRUE(sessions.Check(tokens.back(), &user, t0 + std::chrono::hours(1)));
}

TEST(LoginSessions, TheTokenIsFoundAmongTheCookies) {
  const std::string token(64, 'a');
  // The name has to match as a whole, so a letter before or after it makes it another cookie. The
  // space after a semicolon may be absent, and a name without a value or an empty header gives an
  // empty token.
  const struct {
    std::string cookies;
    std::string token;
  } cases[] = {
      {"kavrel_session=" + token, token},
      {"a=1; kavrel_session=" + token + "; b=2", token},
      {"a=1;kavrel_session=" + token, token},
      {"xkavrel_session=" + token, ""},
      {"kavrel_sessionx=" + token, ""},
      {"kavrel_session", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoginSessions::TokenFromCookies(c.cookies), c.token) << c.cookies;
  }
}

// The counterpart of the open /metrics above: with the flag set, the same path asks for
// credentials like the API does.
TEST(HttpService, MetricsCanNeedCredentials) {
  FakeControl control = TwoCameras();
  ServiceThread server(control, Bob(), /*metricsNeedCredentials=*/true);
  ASSERT_GT(server.Port(), 0);
  HttpClient client(server.Port());
  EXPECT_EQ(client.Send("GET", "/metrics").status, 401u);
  const HttpReply reply =
      client.Send("GET", "/metrics", Basic(std::string("bob:") + testing::kBobPassword));
  EXPECT_EQ(reply.status, 200u);
  // This is the content type of the Prometheus text format, whose version belongs to the format
  // and not to the gateway.
  EXPECT_EQ(reply.contentType, "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_NE(reply.body.find("kavrel_camera_up{camera=\"front\"} 1\n"), std::string::npos)
      << reply.body;
}

TEST(HttpService, AddedHandlersServeTheirPaths) {
  FakeControl control = TwoCameras();
  ServiceThread server(control, NoUsers(), false, [](HttpService& service) {
    // A path that ends in a slash also takes what lies below it, so "/" is the fallback that
    // answers /index.html, while /static/app.js goes to the longer "/static/".
    service.AddHandler("/", [](const HttpRequest& request) {
      HttpResponse response;
      response.contentType = "text/html";
      // Putting the path into the body shows that the handler sees the path as requested, not the
      // one it was registered under.
      response.body = "page for " + request.path;
      return response;
    });
    service.AddHandler("/static/", [](const HttpRequest&) {
      HttpResponse response;
      response.contentType = "text/javascript";
      response.body = "static";
      return response;
    });
  });
  ASSERT_GT(server.Port(), 0);
  HttpClient client(server.Port());
  EXPECT_EQ(client.Send("GET", "/").body, "page for /");
  EXPECT_EQ(client.Send("GET", "/index.html").body, "page for /index.html");
  EXPECT_EQ(client.Send("GET", "/static/app.js").body, "static");
  // The built-in routes keep theirs: longest match first.
  EXPECT_EQ(client.Send("GET", "/api/cameras").status, 200u);
  const HttpReply unknown = client.Send("GET", "/api/cameras/nope");
  // An unknown camera stays the camera route's own JSON 404; the request does not fall through to
  // the "/" handler, which would answer with HTML.
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.contentType, "application/json");
}

TEST(HttpService, PatternHandlersTakeOneSegmentForEachStar) {
  FakeControl control = TwoCameras();
  ServiceThread server(control, NoUsers(), false, [](HttpService& service) {
    // The star stands for the camera's name. This path lies below the built-in /api/cameras/
    // routes, so the pattern has to win over them where it fits.
    service.AddHandler("/api/cameras/*/webrtc", [](const HttpRequest& request) {
      HttpResponse response;
      response.contentType = "text/plain";
      response.body = "pattern " + request.path;
      return response;
    });
  });
  ASSERT_GT(server.Port(), 0);
  HttpClient client(server.Port());
  struct Case {
    const char* path;
    bool pattern;  // else the built-in camera route answers
  } cases[] = {
      {"/api/cameras/front/webrtc", true}, {"/api/cameras/yard.2/webrtc", true},
      {"/api/cameras/nope/webrtc", true},  // the handler judges the name
      {"/api/cameras//webrtc", false},     // a star is one segment, never an empty one
      {"/api/cameras/a/b/webrtc", false},  {"/api/cameras/front/webrtc/more", false},
      {"/api/cameras/front/webrt", false}, {"/api/cameras/front", false},
  };
  for (const Case& c : cases) {
    // POST suits both outcomes: the handler is registered without naming a method, and the
    // built-in routes answer these paths with a JSON error.
    const HttpReply reply = client.Send("POST", c.path);
    if (c.pattern) {
      EXPECT_EQ(reply.body, std::string("pattern ") + c.path) << c.path;
    } else {
      // The handler's body starts with "pattern", so the word's absence together with the JSON
      // type shows that the built-in route replied.
      EXPECT_EQ(reply.body.find("pattern"), std::string::npos) << c.path;
      EXPECT_EQ(reply.contentType, "application/json") << c.path;
    }
  }
  EXPECT_EQ(client.Send("GET", "/api/cameras/front").status, 200u);  // the camera route keeps its
}

TEST(HttpService, StartReportsWhatStopsIt) {
  FakeControl control = TwoCameras();
  {
    HttpService service(NoUsers(), false, "not-an-address", 0);
    std::string error;
    EXPECT_FALSE(service.Start(&error));
    EXPECT_NE(error.find("not-an-address"), std::string::npos) << error;
  }
  ServiceThread first(control, NoUsers(), false);
  ASSERT_GT(first.Port(), 0);
  HttpService second(NoUsers(), false, "127.0.0.1", static_cast<std::uint16_t>(first.Port()));
  std::string error;
  EXPECT_FALSE(second.Start(&error));
  EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(first.Port())),
            std::string::npos)
      << error;
  EXPECT_EQ(second.Port(), 0);
}

// --- Deferred answers.

// GLib's criticals (libsoup's g_return_if_fail among them: a message unpaused after its
// connection went) abort the test while this lives.
class CriticalsAreFatal {
 public:
  CriticalsAreFatal()
      : before_(g_log_set_always_fatal(
            static_cast<GLogLevelFlags>(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL))) {}
  ~CriticalsAreFatal() { g_log_set_always_fatal(before_); }
  CriticalsAreFatal(const CriticalsAreFatal&) = delete;
  CriticalsAreFatal& operator=(const CriticalsAreFatal&) = delete;

 private:
  const GLogLevelFlags before_;
};

// One request on a future of its own (with its own session, on its own thread).
std::future<HttpReply> SendAsync(int port, std::string method, std::string path,
                                 std::string body = "") {
  return std::async(std::launch::async, [=] {
    HttpClient client(port);
    return client.Send(method, path, "", body);
  });
}

bool Answered(std::future<HttpReply>& reply) {
  return reply.wait_for(0s) == std::future_status::ready;
}

// Whether this machine's TCP table holds a connection from 127.0.0.1:localPort to
// 127.0.0.1:remotePort that is open on the local side (established, or closed by the remote
// side only: CLOSE_WAIT), as /proc/net/tcp lists it.
bool OpenOnLocalSide(int localPort, int remotePort) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  char local[32], remote[32];
  unsigned state = 0;
  char wantLocal[32], wantRemote[32];
  std::snprintf(wantLocal, sizeof wantLocal, "0100007F:%04X", static_cast<unsigned>(localPort));
  std::snprintf(wantRemote, sizeof wantRemote, "0100007F:%04X", static_cast<unsigned>(remotePort));
  while (std::getline(table, line)) {
    if (std::sscanf(line.c_str(), " %*d: %31s %31s %x", local, remote, &state) != 3) continue;
    if (std::strcmp(local, wantLocal) == 0 && std::strcmp(remote, wantRemote) == 0) {
      return state == 0x01 || state == 0x08;  // TCP_ESTABLISHED, TCP_CLOSE_WAIT
    }
  }
  return false;
}

// Polls ready until it holds or kTestWait has passed.
bool Eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + kTestWait;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A client on a plain socket, which may leave in the middle of a request.
class RawClient {
 public:
  explicit RawClient(int port)
      : socket_(g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP,
                             nullptr)) {
    g_socket_set_timeout(socket_, static_cast<guint>(kTestWait.count()));
    GSocketAddress* address =
        g_inet_socket_address_new_from_string("127.0.0.1", static_cast<guint>(port));
    connected_ = g_socket_connect(socket_, address, nullptr, nullptr);
    g_object_unref(address);
  }
  ~RawClient() { g_object_unref(socket_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Send(const std::string& bytes) {
    std::size_t at = 0;
    while (connected_ && at < bytes.size()) {
      const gssize sent =
          g_socket_send(socket_, bytes.data() + at, bytes.size() - at, nullptr, nullptr);
      if (sent <= 0) return false;
      at += static_cast<std::size_t>(sent);
    }
    return connected_;
  }
  int localPort() const {
    GSocketAddress* address = g_socket_get_local_address(socket_, nullptr);
    if (address == nullptr) return 0;
    const int port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(address));
    g_object_unref(address);
    return port;
  }
  void ShutDownWriting() { g_socket_shutdown(socket_, FALSE, TRUE, nullptr); }
  void Close() { g_socket_close(socket_, nullptr); }
  // Whether the server ends the connection (an end of stream or a reset) within kTestWait; what
  // came before the end is in *received.
  bool EndedByServer(std::string* received) {
    char buffer[4096];
    for (;;) {
      GError* error = nullptr;
      const gssize got = g_socket_receive(socket_, buffer, sizeof buffer, nullptr, &error);
      if (got > 0) {
        received->append(buffer, static_cast<std::size_t>(got));
        continue;
      }
      const bool reset =
          error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED);
      const bool timedOut =
          error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
      g_clear_error(&error);
      return got == 0 || reset || !timedOut;
    }
  }
  bool connected() const { return connected_; }

 private:
  GSocket* socket_;
  bool connected_ = false;
};

// A request whose answer waits on a slow camera call (a snapshot's decode, a recording's file
// closing) holds no other: the list and a camera answer while it is held, and once let go it
// answers what the camera said.
TEST(HttpService, OtherRequestsAnswerWhileASlowOneIsHeld) {
  CriticalsAreFatal fatal;
  const std::vector<std::uint8_t> jpeg = {0xff, 0xd8, 0x00, 0x7f, 0xff, 0xd9};
  struct Case {
    const char* name;
    Latch& (FakeControl::*latch)();
    const char* method;
    const char* path;
    const char* body;
    std::function<void(const HttpReply&)> check;
  };
  const Case cases[] = {
      {"snapshot", &FakeControl::snapshotLatch, "GET", "/api/cameras/front/snapshot.jpg", "",
       [&](const HttpReply& reply) {
         EXPECT_EQ(reply.status, 200u) << reply.transportError << reply.body;
         EXPECT_EQ(reply.contentType, "image/jpeg");
         EXPECT_EQ(std::vector<std::uint8_t>(reply.body.begin(), reply.body.end()), jpeg);
       }},
      {"recording switch", &FakeControl::recordingLatch, "POST", "/api/cameras/front/recording",
       R"({"on": true})",
       [](const HttpReply& reply) {
         EXPECT_EQ(reply.status, 200u) << reply.transportError << reply.body;
         const nlohmann::json camera = Parse(reply);
         EXPECT_EQ(camera["name"], "front") << reply.body;
         EXPECT_EQ(camera["recording"], true) << reply.body;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeControl control = TwoCameras();
    control.SetSnapshot(ControlResult::kOk, jpeg, "");
    Latch& latch = (control.*c.latch)();
    latch.Close();
    ServiceThread server(control, NoUsers(), false);
    ASSERT_GT(server.Port(), 0);
    std::future<HttpReply> slow;
    OpenAtExit open(latch);  // before the slow request's end is waited for
    slow = SendAsync(server.Port(), c.method, c.path, c.body);
    ASSERT_TRUE(latch.WaitForEntered(1)) << "the slow call never came";

    HttpClient client(server.Port());
    for (int i = 0; i < 3; ++i) {
      const HttpReply list = client.Send("GET", "/api/cameras");
      EXPECT_EQ(list.status, 200u) << list.transportError;
      EXPECT_EQ(Parse(list).size(), 2u) << list.body;
    }
    EXPECT_EQ(client.Send("GET", "/api/cameras/yard.2").status, 200u);
    EXPECT_FALSE(Answered(slow)) << "the slow request answered while its call was held";
    latch.Open();
    c.check(slow.get());
  }
}

// With every work thread busy and the queue full, a request that needs the queue is answered
// "busy, try again" at once, and the camera is not asked; once the queue drains it is served.
TEST(HttpService, AFullWorkQueueIsAnsweredBusy) {
  CriticalsAreFatal fatal;
  FakeControl control = TwoCameras();
  control.SetSnapshot(ControlResult::kOk, {0xff, 0xd8, 0xff, 0xd9}, "");
  Latch held;
  held.Close();
  WorkQueue work(1);
  ServiceThread server(control, NoUsers(), false, nullptr, &work);
  ASSERT_GT(server.Port(), 0);
  OpenAtExit open(held);  // before the queue's thread is joined
  // The queue's one thread waits in the first job; the others fill the queue.
  ASSERT_TRUE(work.Post([&held] { held.Pass(); }));
  ASSERT_TRUE(held.WaitForEntered(1));
  std::size_t waiting = 0;
  while (work.Post([&held] { held.Pass(); })) ++waiting;
  EXPECT_EQ(waiting, WorkQueue::kMostWaiting);

  HttpClient client(server.Port());
  const struct {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"GET", "/api/cameras/front/snapshot.jpg", ""},
      {"POST", "/api/cameras/front/recording", R"({"on": true})"},
  };
  for (const auto& c : cases) {
    const HttpReply reply = client.Send(c.method, c.path, "", c.body);
    EXPECT_EQ(reply.status, 503u) << c.path << " " << reply.transportError;
    EXPECT_EQ(reply.retryAfter, "1") << c.path;
    EXPECT_TRUE(Parse(reply).contains("error")) << c.path << " " << reply.body;
  }
  EXPECT_EQ(control.SnapshotCalls(), 0u);
  EXPECT_TRUE(control.RecordingCalls().empty());

  // Once the last waiting job has begun, the queue is empty and takes work again.
  held.Open();
  ASSERT_TRUE(held.WaitForEntered(1 + waiting));
  const HttpReply served = client.Send("GET", "/api/cameras/front/snapshot.jpg");
  EXPECT_EQ(served.status, 200u) << served.transportError << served.body;
}

// Stop answers a request still waiting for its answer 503 (the answer reaches the client before
// the connections close), whether the answer was in a route's hands or in a job on the queue; an
// answer that comes after goes nowhere.
TEST(HttpService, StopAnswersTheWaitingRequests) {
  CriticalsAreFatal fatal;
  struct Case {
    const char* name;
    const char* path;
  };
  const Case cases[] = {
      {"a reply a route keeps", "/test/kept"},
      {"a snapshot in a job", "/api/cameras/front/snapshot.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeControl control = TwoCameras();
    control.SetSnapshot(ControlResult::kOk, {0xff, 0xd8, 0xff, 0xd9}, "");
    control.snapshotLatch().Close();
    std::mutex keptMutex;
    std::optional<gateway::HttpReply> kept;
    Latch routeEntered;  // open: it only counts
    WorkQueue work(1);
    auto server = std::make_unique<ServiceThread>(
        control, NoUsers(), false,
        [&](HttpService& service) {
          service.AddDeferredHandler("/test/kept",
                                     [&](const HttpRequest&, gateway::HttpReply reply) {
                                       {
                                         std::lock_guard<std::mutex> lock(keptMutex);
                                         kept.emplace(std::move(reply));
                                       }
                                       routeEntered.Pass();
                                     });
        },
        &work);
    ASSERT_GT(server->Port(), 0);
    std::future<HttpReply> waiting;
    OpenAtExit open(control.snapshotLatch());
    waiting = SendAsync(server->Port(), "GET", c.path);
    Latch& entered = std::string(c.path) == "/test/kept" ? routeEntered : control.snapshotLatch();
    ASSERT_TRUE(entered.WaitForEntered(1));

    server.reset();
    const HttpReply reply = waiting.get();
    EXPECT_EQ(reply.status, 503u) << reply.transportError << reply.body;
    EXPECT_EQ(reply.retryAfter, "1");
    // The late answers: the kept reply dropped, the job let go (it answers after the service).
    {
      std::lock_guard<std::mutex> lock(keptMutex);
      kept.reset();
    }
    control.snapshotLatch().Open();
    work.Stop();
  }
}

// A client that leaves while its request waits for the work queue is let go at once (its
// connection closed, not kept until the answer), its job skips the camera call, and the request
// before it is answered as if nothing happened.
TEST(HttpService, AClientThatLeavesWhileWaitingIsLetGo) {
  CriticalsAreFatal fatal;
  struct Case {
    const char* name;
    bool halfClose;  // shuts its side for writing only, and reads on; else closes the socket
  };
  const Case cases[] = {{"closes its socket", false}, {"shuts down its writing", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeControl control = TwoCameras();
    control.SetSnapshot(ControlResult::kOk, {0xff, 0xd8, 0xff, 0xd9}, "");
    Latch& latch = control.snapshotLatch();
    latch.Close();
    WorkQueue work(1);
    ServiceThread server(control, NoUsers(), false, nullptr, &work);
    ASSERT_GT(server.Port(), 0);
    std::future<HttpReply> first;
    OpenAtExit open(latch);
    first = SendAsync(server.Port(), "GET", "/api/cameras/front/snapshot.jpg");
    ASSERT_TRUE(latch.WaitForEntered(1));  // the queue's one thread is held in the first

    {
      RawClient leaver(server.Port());
      ASSERT_TRUE(
          leaver.Send("GET /api/cameras/front/snapshot.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
      const int port = leaver.localPort();
      ASSERT_TRUE(OpenOnLocalSide(server.Port(), port));
      if (c.halfClose) {
        leaver.ShutDownWriting();
        std::string received;
        EXPECT_TRUE(leaver.EndedByServer(&received)) << "the server kept the connection";
      } else {
        leaver.Close();
      }
      // The server's side of the connection is closed (not left waiting for the answer).
      EXPECT_TRUE(Eventually([&] { return !OpenOnLocalSide(server.Port(), port); }))
          << "the server's side of the connection is still open";
    }
    EXPECT_FALSE(Answered(first)) << "the first request answered while its call was held";

    latch.Open();
    const HttpReply reply = first.get();
    EXPECT_EQ(reply.status, 200u) << reply.transportError;
    EXPECT_EQ(reply.body, std::string("\xff\xd8\xff\xd9"));
    // The leaver's job ran after the first (one thread, in order) without asking the camera.
    std::promise<void> drained;
    ASSERT_TRUE(work.Post([&drained] { drained.set_value(); }));
    ASSERT_EQ(drained.get_future().wait_for(kTestWait), std::future_status::ready);
    EXPECT_EQ(control.SnapshotCalls(), 1u);
  }
}

}  // namespace
}  // namespace kavrel::gateway
