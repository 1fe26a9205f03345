// tests/support/ConnectedStream.h - a fixture with one of the TCP connections connected to a
// loopback peer that the test drives.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <memory>

#include "support/SocketPeers.h"

namespace kavrel::test {

template <typename Connection>
class ConnectedStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_DFL);  // a send to a dead peer must not rely on SIGPIPE being off
#endif
    ASSERT_NE(listener_.port(), 0);
    connection_ = std::make_unique<Connection>("127.0.0.1", listener_.port(), 0);
    ASSERT_TRUE(connection_->Connect());
    peer_ = listener_.Accept();
    ASSERT_TRUE(peer_);
  }
  void TearDown() override { connection_->Close(); }

  StreamListener listener_;
  std::unique_ptr<Connection> connection_;
  PeerStream peer_;
};

}  // namespace kavrel::test
