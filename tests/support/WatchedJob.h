// tests/support/WatchedJob.h - the receive job, telling the test when its loop has returned.
#pragma once

#include <cstdint>

#include "platform/Event.h"
#include "transport/ReceiveJob.h"

namespace kavrel::test {

class WatchedJob : public ReceiveJob {
 public:
  using ReceiveJob::ReceiveJob;
  std::int32_t Run() override {
    const std::int32_t result = ReceiveJob::Run();
    returned.Set();
    return result;
  }
  platform::Event returned;  // set once Run has returned
};

}  // namespace kavrel::test
