// tests/support/PlantedSession.h - a Kavrel object with a SessionCore planted behind it.
//
// The test fills in the record's fields and components as it needs them; the helper, not the
// session teardown, frees them: it takes the record back out of the Kavrel object before the
// object goes, so the test's components never meet the real teardown.
#pragma once

#include <memory>

#include "delivery/FrameManager.h"
#include "interface/SessionCore.h"
#include "kavrel/Kavrel.h"

namespace kavrel::test {

// The private core pointer of a Kavrel object: the class holds exactly that pointer behind its
// vtable pointer.
inline SessionCore*& CoreOf(Kavrel& object) {
  return *reinterpret_cast<SessionCore**>(reinterpret_cast<char*>(&object) + sizeof(void*));
}

class PlantedSession {
 public:
  PlantedSession() : core_(std::make_unique<SessionCore>()) { CoreOf(kavrel_) = core_.get(); }
  ~PlantedSession() {
    CoreOf(kavrel_) = nullptr;
    core_->frameManager = nullptr;  // owned by frameManager_
  }
  PlantedSession(const PlantedSession&) = delete;
  PlantedSession& operator=(const PlantedSession&) = delete;

  Kavrel& kavrel() { return kavrel_; }
  SessionCore& core() { return *core_; }

  // Adds a frame manager to the record, as InitModel would: mode 2 with the player instance,
  // mode 1 without.
  FrameManager& AddFrameManager() {
    frameManager_ = std::make_unique<FrameManager>();
    frameManager_->decoderInstance = core_->playerInstance;
    frameManager_->mode = core_->playerInstance != 0 ? kModeOwnDecoder : kModeUserDecoder;
    core_->frameManager = frameManager_.get();
    return *frameManager_;
  }

 private:
  std::unique_ptr<SessionCore> core_;
  std::unique_ptr<FrameManager> frameManager_;
  Kavrel kavrel_;  // last: destroyed first, after it let go of the record
};

}  // namespace kavrel::test
