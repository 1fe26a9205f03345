// interface/Session.h - the private record behind Kavrel objects: one per session.
//
// Seen only by the files of interface/, which define the Kavrel methods. The record holds the
// stream's pipeline, made by InitModel (a second InitModel makes a new one), and the player
// instance; both go with the last Kavrel object that refers to the record.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "jobs/StreamCounters.h"
#include "kavrel/Kavrel.h"
#include "session/StreamPipeline.h"
#include "transport/TalkBack.h"

namespace kavrel {

struct Session {
  // Kavrel objects that refer to this record; the one that drops it to 0 tears it down.
  std::atomic<std::int32_t> references{1};

  // Written by InitModel on the caller's thread, cleared only by ReleaseComponents, after the
  // pipeline's threads have ended.
  std::unique_ptr<StreamPipeline> pipeline;
  std::int32_t playerInstance = 0;  // 0 = none; written by InitModel

  // Set by Stop, cleared by the InitModel that builds the pipeline anew. Stop ends the
  // pipeline's threads for good, so a stopped session never assembles a frame again: the calls
  // that would only make sense while frames can still flow refuse (SessionIsStopped). Any
  // caller's thread; copies of a Kavrel object may call from several.
  std::atomic<bool> stopped{false};

  // What the stream has seen; the pipeline counts into it. InitModel sets it back (no thread of
  // the earlier pipeline is left then). Read from any thread.
  StreamCounters counters;

  // Safe from any thread; outlives a second InitModel, so talk-back numbers keep counting.
  TalkBack talkBack;
};

// True when core exists and was stopped since it was last built: the calls that connect,
// start, request, send, record or steer playback then answer false or -1.
inline bool SessionIsStopped(const Session* core) {
  return core != nullptr && core->stopped.load(std::memory_order_acquire);
}

// The session's pipeline, or null for no session or none built.
inline StreamPipeline* PipelineOf(const Session* core) {
  return core != nullptr ? core->pipeline.get() : nullptr;
}

// Stops everything, joins the session's threads and frees its components, then the record.
// Never throws. Must not run on one of the session's own threads.
void TearDownSession(Session* core) noexcept;

// Releases the pipeline and the player instance without freeing the record (a second
// InitModel).
void ReleaseComponents(Session* core) noexcept;

}  // namespace kavrel
