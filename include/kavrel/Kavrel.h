// kavrel/Kavrel.h - the network half of a video-surveillance client, one object per stream.
//
// A Kavrel object drives one media stream: it connects to a media server (UDP, a TCP byte
// stream or length-prefixed TCP), requests media and keeps the stream alive, reassembles the
// frames on worker threads, hands every frame to the player library or to a decode callback,
// records frames to a local file, steers playback and sends talk-back audio.
//
// Calling order: InitModel, optionally SetFrameBuffer and SetNssProtocolVersion, InitNetwork,
// RemoteMediaRequery, Start, and at the end Stop. Copies of an object share its session; the
// session is torn down when the last copy is destroyed. Never drop the last reference to a
// session from inside one of that session's callbacks: the teardown joins the very thread the
// callback runs on.
//
// Results: 0 done; -1 attempted and failed; -100 no session or a missing component; -101 value
// out of range; -106 a required text is null; -107 the record file cannot be created; -129 the
// stream's picture properties did not arrive in time; -300 a record is already open; -301 too
// little free disk space. Boolean methods answer false for any of these.
//
// Stop is final for the session's components. On a stopped session InitNetwork,
// RemoteMediaRequery, Start, SetFrameBuffer answer false and SendAudioData, SetTCPRecordCB,
// StartLocalRecord, SetCurSection, SetRepOperation -1; InitModel builds the session anew.
#pragma once

#include <cstdint>

// KavrelStreamStats, which GetStreamStats fills, is declared there for C and C++ alike.
#include "kavrel/kavrel_stream_stats.h"

#if defined(_WIN32)
// kavrel.dll exports the class; hosts import it. KAVREL_STATIC: linked from the static layers.
#if defined(KAVREL_BUILDING)
#define KAVREL_EXPORT __declspec(dllexport)
#elif defined(KAVREL_STATIC)
#define KAVREL_EXPORT
#else
#define KAVREL_EXPORT __declspec(dllimport)
#endif
#elif defined(KAVREL_BUILDING)
#define KAVREL_EXPORT __attribute__((visibility("default")))
#else
#define KAVREL_EXPORT
#endif

// KAVREL_CDECL, the callbacks' and the static members' calling convention: the C default made
// explicit for Microsoft's compiler (and clang in its mode), so that a host whose own default is
// another (/Gz, /Gr) still links and calls them right. GCC's default is the same, and GCC would
// write the explicit attribute into the mingw names of the members that take a callback.
#if defined(_MSC_VER)
#define KAVREL_CDECL __cdecl
#else
#define KAVREL_CDECL
#endif
#if defined(_WIN32)
#include <cstddef>
#endif

// The frame description given to the decode callback; valid only during the call.
struct _DECODEINFO {
  std::int32_t videoInfo1;
  std::int32_t videoInfo2;
  std::int32_t videoInfo3;
  std::int32_t videoLength;
  std::int32_t audioLength;
  std::int32_t seconds;  // frame time, seconds since 1970-01-01 UTC
  std::int32_t subSecond;
  std::int32_t reserved;  // always 0
};

// The caller's audio parameter record for StartLocalRecord; integers 3, 4, 5 and 7 are used.
struct AduioParam {
  std::int32_t value[8];
};

// Called on the assembly thread (or the receive thread, see SetDeliveryOnReceiveThread) for every
// frame when the caller decodes (InitModel(false, ...)).
typedef void(KAVREL_CDECL* KavrelDecodeCallback)(_DECODEINFO* info, std::int32_t playHandle,
                                                 unsigned char* data, std::int32_t length,
                                                 void* user);
// Process callback (92-byte progress block) and record notice callback (RecordNotice).
typedef void(KAVREL_CDECL* KavrelDataCallback)(unsigned char* data, std::int32_t length,
                                               void* user);
// Record progress callback, carried inside every record notice; never called by the library.
typedef void(KAVREL_CDECL* KavrelRecordProgressCallback)(std::int32_t recordId, std::int32_t kind,
                                                         std::uint64_t value, void* user);
// Flow-control callback given to SetTCPRecordCB: event 1 the pool is nearly full (receive
// thread), 2 it has drained again, 3 the stream could not be parsed (assembly thread).
typedef std::int32_t(KAVREL_CDECL* KavrelFlowCallback)(std::int32_t user, std::int32_t event,
                                                       void* context);

namespace kavrel {
struct Session;
struct TestAccess;
}  // namespace kavrel

class KAVREL_EXPORT Kavrel {
 public:
  Kavrel();
  Kavrel(const Kavrel& other);
  Kavrel& operator=(const Kavrel& other);
  virtual ~Kavrel();

  // Session and stream control.
  bool InitModel(bool usePlayer, std::uint32_t playerArg1, std::uint32_t playerArg2);
  // serverAddress is a dotted IPv4 quad, remotePort 1-65535, localPort 0-65535 (0: any);
  // anything else answers false, opens nothing and is named in the log.
  bool InitNetwork(const char* serverAddress, std::uint32_t remotePort, std::uint32_t localPort,
                   std::uint8_t tcpStream, std::uint32_t transportMode, std::int32_t reassemblyTag);
  bool RemoteMediaRequery(const char* requestText, std::uint32_t requestTextLength,
                          std::uint32_t requestValue);
  bool Start();
  bool Stop();
  void SetNssProtocolVersion(std::int32_t version);
  // flowCallback is a KavrelFlowCallback passed untyped.
  std::int32_t SetTCPRecordCB(std::int32_t flowUser, void* flowCallback, void* flowContext);
  // Between InitModel and Start: true reassembles, hands off and delivers every frame on the
  // receive thread instead of the assembly thread (one thread's wake less per burst; the slack
  // for a consumer that stalls is then the socket's receive buffer alone). While a record is
  // open the frames go through the assembly thread all the same. False without a session, on a
  // stopped session, or once Start has run (nothing changes then).
  bool SetDeliveryOnReceiveThread(bool onReceiveThread);

  // Frame delivery.
  void SetCallBack(KavrelDecodeCallback callback, void* user);
  void SetPlayHandle(std::int32_t playHandle);

  // Player pass-through (sessions built with the player library).
  void SetWindowHwnd(void* window);
  std::int32_t CaptureBitmap(const char* path);
  std::int32_t SetDigitalZoom(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d);
  bool SetAudioParam(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                     std::int32_t e);
  std::int32_t StartAudio();
  std::int32_t StopAudio();
  std::int32_t GetAudioVolume(std::int32_t& volume);
  std::int32_t SetAudioVolume(std::int32_t volume);
  std::int32_t SetSpeed(std::int32_t speed);

  // Local recording. fileInfo points to at least 20 bytes, all of which go to the record (a
  // shorter text is read past its end).
  std::int32_t StartLocalRecord(const char* recordPath, const char* fileInfo,
                                std::int32_t videoWord3, std::int32_t videoWord4,
                                AduioParam* audioParam);
  std::int32_t StopLocalRecord();
  bool IsLocalRecord();
  std::int32_t SetLocalRecordProcessCallBack(std::int32_t recordId,
                                             KavrelRecordProgressCallback callback, void* user);
  void SetLocalRecordProceeCB(KavrelDataCallback callback, void* user);

  // Playback control.
  std::int32_t SetCurSection(std::int32_t section, std::int32_t base, std::int32_t offset);
  std::int32_t SetRepOperation(std::int32_t operation);
  std::int32_t GetFrameCount(std::uint64_t& count);
  std::int32_t GetCurTime(std::uint32_t& seconds);
  // Fills stats (see KavrelStreamStats): its own size (> 0); -106 for a null stats, -100
  // without a session, -101 for a size below 8. Any thread, at any time, while the stream runs too;
  // the counters are never reset by the call (InitModel starts them afresh, Stop keeps them).
  std::int32_t GetStreamStats(KavrelStreamStats* stats);
  // Installs the process callback, called on the assembly thread with a 92-byte progress
  // block each time a frame of a new second passes the gate. callerRecord is the caller's own
  // record of at least 96 bytes, all of which are read, once, during this call (it need not
  // outlive it); a shorter record is read past its end. Its layout, byte offsets on x86_64:
  //   0..7    not read
  //   8..15   pointer to a zero-terminated text, or null; up to 20 of its characters are
  //           copied (a 32-bit build: a 4-byte pointer at 8, bytes 12..15 not read)
  //   16..19  copied to block bytes 29..32
  //   20..23  copied to block bytes 63..66
  //   24      not read
  //   25..45  copied to block bytes 67..87
  //   46..65  not read
  //   66..95  copied to block bytes 33..62
  // The progress block: ended flag (int32) at 0, current second (uint32) at 4, the text
  // (zero-filled to 20 bytes) at 8, a zero byte at 28, the copies above, and the section index
  // (int32) at 88. A null callback or record changes nothing.
  void SetProcessCallBack(KavrelDataCallback callback, void* user, void* callerRecord);

  // Frame slots for the packet transports (1-64 slots of 1-16777216 bytes; anything else answers
  // false and is logged); takes effect at the next InitNetwork.
  bool SetFrameBuffer(std::int32_t slotCount, std::int32_t slotSize);

  // Talk-back audio: length bytes of 16-bit samples, at most 2048.
  std::int32_t SendAudioData(const unsigned char* data, std::uint32_t length, std::uint8_t audioTag,
                             std::uint16_t audioRate, std::uint16_t audioInfoA,
                             std::uint16_t audioInfoB);

  // The process-wide log in the folder log/ beside the host executable.
  static void KAVREL_CDECL InitLog();
  static void KAVREL_CDECL EnableLog(std::int32_t enable);
  static void KAVREL_CDECL ReleaseLog();

#if defined(_WIN32)
  // An object a host creates with new (or new[]) is allocated by the library and freed by it,
  // on one heap, whichever C runtime the host itself uses: the library's deleting destructor
  // calls these. Any thread.
  static void* KAVREL_CDECL operator new(std::size_t size);
  static void* KAVREL_CDECL operator new[](std::size_t size);
  static void KAVREL_CDECL operator delete(void* object) noexcept;
  static void KAVREL_CDECL operator delete[](void* objects) noexcept;
#endif

 private:
  friend struct kavrel::TestAccess;  // the library's own tests reach the session through it
  kavrel::Session* core;
};

// The layouts every host compiles against, whichever compiler: a virtual table pointer and one
// pointer, and the records of 32-bit integers (KavrelStreamStats: see its header).
static_assert(sizeof(Kavrel) == 2 * sizeof(void*), "Kavrel: a vtable pointer and the session");
static_assert(sizeof(_DECODEINFO) == 32, "_DECODEINFO: eight 32-bit integers");
static_assert(sizeof(AduioParam) == 32, "AduioParam: eight 32-bit integers");
static_assert(sizeof(KavrelStreamStats) == 288, "KavrelStreamStats: 288 bytes on every target");
