// tests/support/PlantedSession.h - a Kavrel object with a Session planted behind it.
//
// The test fills in the record's pipeline as it needs it; the record owns it. The helper,
// not the session teardown, frees the record: it takes it back out of the Kavrel object before
// the object goes, so the test's components never meet the real teardown.
#pragma once

#include <memory>

#include "delivery/FrameDelivery.h"
#include "interface/Session.h"
#include "kavrel/Kavrel.h"
#include "support/TestAccess.h"

namespace kavrel::test {

class PlantedSession {
 public:
  PlantedSession() : core_(std::make_unique<Session>()) {
    TestAccess::SessionOf(kavrel_) = core_.get();
  }
  ~PlantedSession() { TestAccess::SessionOf(kavrel_) = nullptr; }
  PlantedSession(const PlantedSession&) = delete;
  PlantedSession& operator=(const PlantedSession&) = delete;

  Kavrel& kavrel() { return kavrel_; }
  Session& core() { return *core_; }

  // The record's pipeline, made as InitModel makes it (no connection, no thread) when there is
  // none yet.
  StreamPipeline& AddPipeline() {
    if (!core_->pipeline) core_->pipeline = std::make_unique<StreamPipeline>(&core_->counters);
    return *core_->pipeline;
  }

  // Sets the pipeline's frame delivery up as InitModel would: to the player with the player
  // instance, to the callback without.
  FrameDelivery& AddFrameDelivery() {
    FrameDelivery& delivery = AddPipeline().delivery();
    delivery.playerInstance = core_->playerInstance;
    delivery.mode = core_->playerInstance != 0 ? DeliveryMode::kPlayer : DeliveryMode::kCallback;
    return delivery;
  }

 private:
  std::unique_ptr<Session> core_;
  Kavrel kavrel_;  // last: destroyed first, after it let go of the record
};

}  // namespace kavrel::test
