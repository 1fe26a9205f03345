// tests/gateway/rtsp_auth_test.cpp - the RTSP server with the gateway's auth: DESCRIBE over a
// real socket on 127.0.0.1 without, with wrong, with garbage and with right credentials.
#include "auth/RtspAuth.h"

#include <arpa/inet.h>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "GatewayTestSupport.h"

namespace kavrel::gateway {
namespace {

using testing::Basic;
using testing::kBobHash;
constexpr auto kReplyBound = std::chrono::seconds(20);

// An RTSP server with one mount, /cam (a test pattern as RTP/JPEG), on its own main loop thread.
class RtspServerFixture {
 public:
  explicit RtspServerFixture(std::shared_ptr<const CredentialStore> store) {
    std::promise<int> port;
    auto bound = port.get_future();
    thread_ = std::thread([this, store, &port] {
      context_ = g_main_context_new();
      g_main_context_push_thread_default(context_);
      loop_ = g_main_loop_new(context_, FALSE);
      GstRTSPServer* server = gst_rtsp_server_new();
      gst_rtsp_server_set_address(server, "127.0.0.1");
      gst_rtsp_server_set_service(server, "0");
      GstRTSPAuth* auth = NewRtspAuth(store);
      gst_rtsp_server_set_auth(server, auth);
      g_object_unref(auth);
      GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(server);
      GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
      gst_rtsp_media_factory_set_launch(
          factory,
          "( videotestsrc is-live=true ! video/x-raw,format=I420,width=64,height=48 ! jpegenc ! "
          "rtpjpegpay name=pay0 )");
      gst_rtsp_media_factory_set_shared(factory, TRUE);
      AllowAuthenticatedViewers(factory);
      gst_rtsp_mount_points_add_factory(mounts, "/cam", factory);
      g_object_unref(mounts);
      const guint source = gst_rtsp_server_attach(server, context_);
      port.set_value(source != 0 ? gst_rtsp_server_get_bound_port(server) : -1);
      g_main_loop_run(loop_);
      if (source != 0) {
        GSource* attached = g_main_context_find_source_by_id(context_, source);
        if (attached != nullptr) g_source_destroy(attached);
      }
      g_object_unref(server);
      g_main_loop_unref(loop_);
      g_main_context_pop_thread_default(context_);
      g_main_context_unref(context_);
    });
    port_ = bound.get();
  }
  ~RtspServerFixture() {
    testing::QuitLoop(context_, loop_);
    thread_.join();
  }
  int Port() const { return port_; }

 private:
  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  int port_ = -1;
};

struct Reply {
  int status = 0;
  std::string head;  // status line and headers
  std::string body;
};

// One request on a new connection; the reply's head and (by Content-Length) body.
Reply Ask(int port, const std::string& method, const std::string& authorization) {
  Reply reply;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return reply;
  }
  const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + "/cam";
  std::string request = method + " " + url + " RTSP/1.0\r\nCSeq: 1\r\n";
  if (method == "DESCRIBE") request += "Accept: application/sdp\r\n";
  if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
  request += "\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    close(fd);
    return reply;
  }
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + kReplyBound;
  std::size_t headEnd = std::string::npos;
  std::size_t wanted = std::string::npos;
  while (std::chrono::steady_clock::now() < deadline) {
    if (headEnd == std::string::npos) {
      headEnd = received.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const std::size_t length = received.find("Content-Length: ");
        wanted = headEnd + 4 +
                 (length != std::string::npos && length < headEnd
                      ? std::stoul(received.substr(length + 16))
                      : 0);
      }
    }
    if (wanted != std::string::npos && received.size() >= wanted) break;
    pollfd waiting{fd, POLLIN, 0};
    if (poll(&waiting, 1, 200) <= 0) continue;
    char chunk[4096];
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) break;
    received.append(chunk, static_cast<std::size_t>(got));
  }
  close(fd);
  if (headEnd == std::string::npos || received.compare(0, 9, "RTSP/1.0 ") != 0) return reply;
  reply.status = std::stoi(received.substr(9, 3));
  reply.head = received.substr(0, headEnd);
  reply.body = received.substr(headEnd + 4);
  return reply;
}

class RtspAuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

TEST_F(RtspAuthTest, DescribeNeedsRightCredentials) {
  auto store = std::make_shared<const CredentialStore>(std::vector<UserConfig>{{"bob", kBobHash}});
  RtspServerFixture server(store);
  ASSERT_GT(server.Port(), 0);
  const std::uint64_t refusalsBefore = RtspAuthRefusals();

  struct Case {
    const char* name;
    std::string authorization;
    int status;
    bool refusal;  // counted (and logged) as a refused attempt
  };
  const Case cases[] = {
      {"no credentials", "", 401, false},
      {"wrong password", Basic("bob:guess"), 401, true},
      {"unknown user", Basic("mallory:open sesame"), 401, true},
      {"garbage", "Basic !!!!", 401, true},
      {"other scheme", "Bearer abc", 401, true},
      {"right", Basic("bob:open sesame"), 200, false},
  };
  std::uint64_t refusals = refusalsBefore;
  for (const Case& c : cases) {
    const Reply reply = Ask(server.Port(), "DESCRIBE", c.authorization);
    EXPECT_EQ(reply.status, c.status) << c.name << "\n" << reply.head;
    if (c.status == 401) {
      EXPECT_NE(reply.head.find("WWW-Authenticate: Basic realm=\"kavrel-gateway\""),
                std::string::npos)
          << c.name << "\n"
          << reply.head;
    } else {
      EXPECT_NE(reply.body.find("m=video"), std::string::npos) << c.name << "\n" << reply.body;
    }
    if (c.refusal) ++refusals;
    EXPECT_EQ(RtspAuthRefusals(), refusals) << c.name;
  }
  // OPTIONS reaches no camera: it is answered without credentials.
  EXPECT_EQ(Ask(server.Port(), "OPTIONS", "").status, 200);
}

TEST_F(RtspAuthTest, EmptyStoreLetsEveryoneWatch) {
  RtspServerFixture server(std::make_shared<const CredentialStore>(std::vector<UserConfig>{}));
  ASSERT_GT(server.Port(), 0);
  const Reply reply = Ask(server.Port(), "DESCRIBE", "");
  EXPECT_EQ(reply.status, 200) << reply.head;
  EXPECT_NE(reply.body.find("m=video"), std::string::npos) << reply.body;
}

}  // namespace
}  // namespace kavrel::gateway
