// interface/Session.h - the private record behind Kavrel objects: one per session.
//
// Seen only by the files of interface/, which define the Kavrel methods. The record owns every
// component; all of them are made by InitModel and InitNetwork on the caller's thread before
// the worker threads use them, and destroyed by ReleaseComponents in one fixed order once the
// last Kavrel object that refers to the record lets go.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "assembly/AssemblyJob.h"
#include "delivery/FrameDelivery.h"
#include "jobs/BufferPool.h"
#include "jobs/JobThread.h"
#include "kavrel/Kavrel.h"
#include "record/RecordWriter.h"
#include "transport/NetworkInput.h"
#include "transport/TalkBack.h"

namespace kavrel {

struct Session {
  // Kavrel objects that refer to this record; the one that drops it to 0 tears it down.
  std::atomic<std::int32_t> references{1};

  // Written by InitModel/InitNetwork on the caller's thread, cleared only by
  // ReleaseComponents, after every thread that uses them has ended.
  std::unique_ptr<NetworkInput> input;
  std::unique_ptr<BufferPool> pool;
  std::unique_ptr<AssemblyJob> assembler;
  std::unique_ptr<JobThread> assemblerThread;
  std::unique_ptr<FrameDelivery> frameDelivery;
  std::unique_ptr<RecordWriter> recordWriter;
  std::int32_t playerInstance = 0;  // 0 = none; written by InitModel

  // Set by Stop, cleared by the InitModel that builds the components anew. Stop ends the
  // assembly thread for good, so a stopped session never assembles a frame again: the calls
  // that would only make sense while frames can still flow refuse (SessionIsStopped). Any
  // caller's thread; copies of a Kavrel object may call from several.
  std::atomic<bool> stopped{false};

  // Safe from any thread; outlives a second InitModel, so talk-back numbers keep counting.
  TalkBack talkBack;
};

// True when core exists and was stopped since it was last built: the calls that connect,
// start, request, send, record or steer playback then answer false or -1.
inline bool SessionIsStopped(const Session* core) {
  return core != nullptr && core->stopped.load(std::memory_order_acquire);
}

// Stops everything, joins the session's threads and frees its components, then the record.
// Never throws. Must not run on one of the session's own threads.
void TearDownSession(Session* core) noexcept;

// Releases the components a session holds without freeing the record (a second InitModel).
void ReleaseComponents(Session* core) noexcept;

}  // namespace kavrel
