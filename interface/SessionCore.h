// interface/SessionCore.h - the private record behind Kavrel objects: one per session.
//
// Seen only by the files that define Kavrel methods. The record owns every component; all of
// them are made by InitModel and InitNetwork on the caller's thread before the worker threads
// use them, and destroyed by TearDownSession in a fixed order once the last Kavrel object that
// refers to the record lets go.
#pragma once

#include <atomic>
#include <cstdint>

#include "kavrel/Kavrel.h"

namespace kavrel {

class GE_Input;
class BufferPool;
class AssemblePack;
class JobThread;
class TavoRecordWriter;
class FrameManager;

struct SessionCore {
  // Kavrel objects that refer to this record; the one that drops it to 0 tears it down.
  std::atomic<std::int32_t> references{1};

  // Owning pointers; written by InitModel/InitNetwork on the caller's thread, cleared only by
  // the teardown, after every thread that uses them has ended.
  GE_Input* input = nullptr;
  BufferPool* pool = nullptr;
  AssemblePack* assembler = nullptr;
  JobThread* assemblerThread = nullptr;

  // What the caller gave; recorded, not read back.
  const char* serverAddress = nullptr;
  std::uint32_t remotePort = 0;
  std::uint32_t localPort = 0;

  // Talk-back sequence counter; advanced atomically so two threads never send the same number.
  std::atomic<std::uint16_t> audioSequence{1};

  // Recorded from the caller's threads, which may call at once; never read back.
  std::atomic<void*> window{nullptr};  // last window given to SetWindowHwnd
  std::int32_t playerInstance = 0;  // 0 = none; written by InitModel
  TavoRecordWriter* recordWriter = nullptr;
  FrameManager* frameManager = nullptr;
  std::atomic<KavrelDecodeCallback> decodeCallback{nullptr};  // the last SetCallBack callback
  std::uint32_t playerArg1 = 0;
  std::uint32_t playerArg2 = 0;
};

// Stops everything, joins the session's threads and frees its components, then the record.
// Never throws. Must not run on one of the session's own threads.
void TearDownSession(SessionCore* core) noexcept;

// Releases the components a session holds without freeing the record (a second InitModel).
void ReleaseComponents(SessionCore* core) noexcept;

}  // namespace kavrel
