// interface/SessionControl.cpp - building, connecting, starting, stopping and tearing down a
// session.
#include "interface/SessionCore.h"

namespace kavrel {

void ReleaseComponents(SessionCore* core) noexcept { (void)core; }

void TearDownSession(SessionCore* core) noexcept {
  if (core == nullptr) return;
  ReleaseComponents(core);
  delete core;
}

}  // namespace kavrel
