// tests/msvc-host/msvc_host.cpp - a host built the way Microsoft's compiler builds one, against
// Kavrel.h and kavrel.dll's import library alone.
//
// clang compiles it in Microsoft's mode (--target=i686-pc-windows-msvc or x86_64-pc-windows-msvc)
// and lld-link links it with no Microsoft library: Windows and msvcrt.dll are reached through
// import libraries of the few functions below, and there is no global operator new, so every
// object of the class must come from Kavrel's own operator new. scripts/win32.sh builds it and
// runs it under Wine:
//
//   msvc_host errors                 results without a session and for bad arguments, copies,
//                                    assignment, new and delete (also of arrays), and a class
//                                    derived from Kavrel, all without a server
//   msvc_host stream udp|rp|tcp PORT the same checks around a real stream from nss-server on
//                                    127.0.0.1:PORT (--fps 50 --frames 150 --video-bytes 3000)
//
// Every check is counted; the program prints each failure and answers 0 only when none failed.
#include <cstddef>
#include <cstdint>

#include "kavrel/Kavrel.h"

extern "C" {
// kernel32.dll
__declspec(dllimport) void* __stdcall CreateEventA(void* attributes, int manualReset,
                                                   int initialState, const char* name);
__declspec(dllimport) int __stdcall SetEvent(void* event);
__declspec(dllimport) unsigned long __stdcall WaitForSingleObject(void* handle,
                                                                  unsigned long milliseconds);
__declspec(dllimport) int __stdcall CloseHandle(void* handle);
__declspec(dllimport) void* __stdcall GetModuleHandleA(const char* name);
// msvcrt.dll
struct StartupInfo {
  int newMode;
};
__declspec(dllimport) int __cdecl __getmainargs(int* argc, char*** argv, char*** env, int wildcards,
                                                StartupInfo* info);
__declspec(dllimport) int __cdecl printf(const char* format, ...);
__declspec(dllimport) int __cdecl strcmp(const char* a, const char* b);
__declspec(dllimport) unsigned long __cdecl strtoul(const char* text, char** end, int base);
__declspec(dllimport) void __cdecl exit(int code);
// What clang itself may call for copies and zeroing.
void* __cdecl memset(void* bytes, int value, std::size_t length);
void* __cdecl memcpy(void* to, const void* from, std::size_t length);
}

// kavrel.dll's constructors and vftable through their import entries, to call them as
// Microsoft's compiler does: clang ignores a constructor's answer and destroys the elements of
// delete[] itself, where Microsoft's compiler goes through the deleting destructor.
#if defined(_M_IX86)
#define HOST_THISCALL __thiscall
#define HOST_DEFAULT_CONSTRUCTOR "__imp_??0Kavrel@@QAE@XZ"
#define HOST_COPY_CONSTRUCTOR "__imp_??0Kavrel@@QAE@ABV0@@Z"
#else
#define HOST_THISCALL
#define HOST_DEFAULT_CONSTRUCTOR "__imp_??0Kavrel@@QEAA@XZ"
#define HOST_COPY_CONSTRUCTOR "__imp_??0Kavrel@@QEAA@AEBV0@@Z"
#endif
using DefaultConstructor = Kavrel*(HOST_THISCALL*)(void* object);
using CopyConstructor = Kavrel*(HOST_THISCALL*)(void* object, const Kavrel& other);
using DeletingDestructor = void*(HOST_THISCALL*)(Kavrel* object, unsigned flags);
extern "C" {
extern const DefaultConstructor kDefaultConstructor __asm__(HOST_DEFAULT_CONSTRUCTOR);
extern const CopyConstructor kCopyConstructor __asm__(HOST_COPY_CONSTRUCTOR);
extern const void* const* const kVftable __asm__("__imp_??_7Kavrel@@6B@");
}

namespace {

constexpr unsigned long kWaitForFramesMs = 60000;  // generous: Wine on a loaded machine
constexpr std::int32_t kNoSession = -100;
constexpr std::int32_t kNullArgument = -106;
constexpr std::int32_t kOutOfRange = -101;
constexpr std::int32_t kPlayHandle = 7;
// The server's synthetic stream, as the CTest-like command line starts it.
constexpr std::uint32_t kFps = 50;
constexpr std::int32_t kVideoBytes = 3000;
constexpr std::uint32_t kStartTime = 1767225600u;

int checks = 0;
int failures = 0;

void Check(bool ok, const char* what) {
  ++checks;
  if (!ok) {
    ++failures;
    printf("FAILED: %s\n", what);
  }
}

struct IntCase {
  const char* name;
  std::int32_t got;
  std::int32_t expected;
};

void CheckAll(const IntCase* cases, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    ++checks;
    if (cases[i].got != cases[i].expected) {
      ++failures;
      printf("FAILED: %s answered %d, not %d\n", cases[i].name, static_cast<int>(cases[i].got),
             static_cast<int>(cases[i].expected));
    }
  }
}

// Results on an object without a session: every member answers "no session" or false.
void CheckWithoutSession(Kavrel& bare, const char* label) {
  std::int32_t volume = 0;
  std::uint64_t frames = 0;
  std::uint32_t seconds = 0;
  KavrelStreamStats stats = {};
  stats.size = sizeof stats;
  const unsigned char audio[4] = {};
  const IntCase cases[] = {
      {"InitNetwork", bare.InitNetwork("127.0.0.1", 9, 0, 0, 0, 0), false},
      {"RemoteMediaRequery", bare.RemoteMediaRequery("ch1", 3, 0), false},
      {"Start", bare.Start(), false},
      {"SetFrameBuffer", bare.SetFrameBuffer(4, 65536), false},
      {"SetDeliveryOnReceiveThread", bare.SetDeliveryOnReceiveThread(true), false},
      {"GetStreamStats", bare.GetStreamStats(&stats), kNoSession},
      {"GetFrameCount", bare.GetFrameCount(frames), kNoSession},
      {"GetCurTime", bare.GetCurTime(seconds), kNoSession},
      {"GetAudioVolume", bare.GetAudioVolume(volume), kNoSession},
      {"SetCurSection", bare.SetCurSection(0, 0, 0), kNoSession},
      {"SetRepOperation", bare.SetRepOperation(1), kNoSession},
      {"StopLocalRecord", bare.StopLocalRecord(), kNoSession},
      {"IsLocalRecord", bare.IsLocalRecord(), false},
      {"SendAudioData", bare.SendAudioData(audio, sizeof audio, 0, 8000, 0, 0), kNoSession},
  };
  printf("%s: ", label);
  const int before = failures;
  CheckAll(cases, sizeof cases / sizeof cases[0]);
  printf("%s\n", failures == before ? "every member answers without a session" : "see above");
}

// Bad arguments on a session that exists.
void CheckBadArguments() {
  Kavrel session;
  Check(session.InitModel(false, 0, 0), "InitModel(false, 0, 0)");
  KavrelStreamStats small = {};
  small.size = 4;
  const IntCase cases[] = {
      {"GetStreamStats(null)", session.GetStreamStats(nullptr), kNullArgument},
      {"GetStreamStats(size 4)", session.GetStreamStats(&small), kOutOfRange},
      {"InitNetwork(no address)", session.InitNetwork(nullptr, 9, 0, 0, 0, 0), false},
      {"InitNetwork(not a quad)", session.InitNetwork("localhost", 9, 0, 0, 0, 0), false},
      {"InitNetwork(port 0)", session.InitNetwork("127.0.0.1", 0, 0, 0, 0, 0), false},
      {"InitNetwork(port 65536)", session.InitNetwork("127.0.0.1", 65536, 0, 0, 0, 0), false},
      {"SetFrameBuffer(0 slots)", session.SetFrameBuffer(0, 65536), false},
      {"SetFrameBuffer(65 slots)", session.SetFrameBuffer(65, 65536), false},
      {"SetFrameBuffer(0 bytes)", session.SetFrameBuffer(4, 0), false},
  };
  CheckAll(cases, sizeof cases / sizeof cases[0]);
}

// A class the host derives: its own table is the object's once built, so deleting it through a
// Kavrel pointer runs the host's destructor first, then the library's.
int watcherDestructions = 0;
struct Watcher : Kavrel {
  int mark = 0x5a5a;
  ~Watcher() override { watcherDestructions += mark == 0x5a5a ? 1 : 1000; }
};

// Copies, assignment, new and delete of single objects and arrays, and the derived class.
void CheckObjects() {
  Kavrel original;
  Check(original.InitModel(false, 0, 0), "InitModel for the copies");
  {
    Kavrel copy(original);  // shares the session
    KavrelStreamStats stats = {};
    stats.size = sizeof stats;
    Check(copy.GetStreamStats(&stats) == static_cast<std::int32_t>(sizeof stats),
          "a copy reaches the session (GetStreamStats answers its size)");
    Kavrel assigned;
    Kavrel& result = (assigned = copy);
    Check(&result == &assigned, "operator= answers the object assigned to");
    Check(assigned.GetStreamStats(&stats) > 0, "an assigned object reaches the session");
    Kavrel& alias = assigned;
    assigned = alias;  // self-assignment keeps the session
    Check(assigned.GetStreamStats(&stats) > 0, "self-assignment keeps the session");
  }
  KavrelStreamStats stats = {};
  stats.size = sizeof stats;
  Check(original.GetStreamStats(&stats) > 0, "the session outlives its copies");

  Kavrel* single = new Kavrel(original);
  Check(single != nullptr && single->GetStreamStats(&stats) > 0, "new Kavrel(copy) shares it");
  delete single;
  Check(original.GetStreamStats(&stats) > 0, "delete of a copy leaves the session");

  constexpr int kArrayLength = 3;
  Kavrel* array = new Kavrel[kArrayLength];
  for (int i = 0; i < kArrayLength; ++i) {
    Check(array[i].InitModel(false, 0, 0), "InitModel on an element of new Kavrel[3]");
  }
  Check(array[2].GetStreamStats(&stats) > 0, "the last element of new Kavrel[3] has a session");
  delete[] array;

  watcherDestructions = 0;
  Kavrel* watched = new Watcher;
  Check(watched->InitModel(false, 0, 0), "InitModel on a derived object");
  delete watched;
  Check(watcherDestructions == 1, "delete through Kavrel* runs the derived destructor once");
  {
    Watcher local;
    Check(local.InitModel(false, 0, 0), "InitModel on a derived object on the stack");
  }
  Check(watcherDestructions == 2, "a derived object on the stack is destroyed once");
  Watcher* watchers = new Watcher[2];
  delete[] watchers;
  Check(watcherDestructions == 4, "delete[] of derived objects destroys each once");
}

const void* const* VftableOf(const Kavrel* object) {
  const void* const* vftable;
  memcpy(&vftable, static_cast<const void*>(object), sizeof vftable);  // its first word
  return vftable;
}

DeletingDestructor DeletingDestructorOf(const Kavrel* object) {
  DeletingDestructor slot0;
  memcpy(&slot0, VftableOf(object), sizeof slot0);
  return slot0;
}

// The constructors, the vftable and its locator, and the deleting destructor's flags, used the
// way code from Microsoft's compiler uses them.
void CheckMicrosoftShapes() {
  void* storage = Kavrel::operator new(sizeof(Kavrel));
  Kavrel* built = kDefaultConstructor(storage);
  Check(built == storage, "the default constructor answers this");
  Check(VftableOf(built) == kVftable, "a constructed object points at ??_7Kavrel@@6B@");
  Check(built->InitModel(false, 0, 0), "InitModel on an object the constructor built");
  void* copyStorage = Kavrel::operator new(sizeof(Kavrel));
  Kavrel* copy = kCopyConstructor(copyStorage, *built);
  Check(copy == copyStorage, "the copy constructor answers this");
  Check(VftableOf(copy) == kVftable, "a copied object points at ??_7Kavrel@@6B@");
  KavrelStreamStats stats = {};
  stats.size = sizeof stats;
  Check(copy->GetStreamStats(&stats) > 0, "the copy shares the session");

  // flags 0: destroyed, not freed (the object's memory stays the caller's).
  Check(DeletingDestructorOf(copy)(copy, 0) == copy, "deleting destructor, flags 0, answers this");
  Kavrel::operator delete(copyStorage);
  // flags 1: destroyed and freed.
  Check(DeletingDestructorOf(built)(built, 1) == built,
        "deleting destructor, flags 1, answers this");

  // flags 3: every element of new[] destroyed and the block, from its count on, freed.
  Kavrel* array = new Kavrel[3];
  array[1] = array[0];
  const void* block = reinterpret_cast<const char*>(array) - sizeof(std::size_t);
  std::size_t count = 0;
  memcpy(&count, block, sizeof count);
  Check(count == 3, "new Kavrel[3] stores its count before the first element");
  Check(DeletingDestructorOf(array)(array, 3) == block,
        "deleting destructor, flags 3, answers the block new[] allocated");

  // The complete object locator before slot 0 names the class, as Microsoft's RTTI lays it out.
  const unsigned char* locator = static_cast<const unsigned char*>(kVftable[-1]);
  std::uint32_t signature = 0;
  std::uint32_t typeDescriptor = 0;
  memcpy(&signature, locator, sizeof signature);
  memcpy(&typeDescriptor, locator + 12, sizeof typeDescriptor);
#if defined(_M_IX86)
  Check(signature == 0, "the locator's signature is 0 (32-bit: addresses)");
  const char* base = nullptr;
#else
  Check(signature == 1, "the locator's signature is 1 (64-bit: offsets from the image base)");
  const char* base = static_cast<const char*>(GetModuleHandleA("kavrel.dll"));
  std::uint32_t self = 0;
  memcpy(&self, locator + 20, sizeof self);
  Check(base + self == reinterpret_cast<const char*>(locator), "the locator names itself");
#endif
  const char* name = base + typeDescriptor + 2 * sizeof(void*);
  Check(strcmp(name, ".?AVKavrel@@") == 0, "the type descriptor names class Kavrel");
}

// The decode callback's record of the stream.
struct Frames {
  void* enough = nullptr;  // set once `wanted` good frames arrived
  int wanted = 0;
  int good = 0;
  int bad = 0;
};

// Assembly thread: checks the frame, its _DECODEINFO and its bytes against the synthetic stream.
void __cdecl OnFrame(_DECODEINFO* info, std::int32_t playHandle, unsigned char* data,
                     std::int32_t length, void* user) {
  Frames* frames = static_cast<Frames*>(user);
  bool ok = info != nullptr && data != nullptr && playHandle == kPlayHandle;
  if (ok) {
    const std::uint32_t second = static_cast<std::uint32_t>(info->seconds) - kStartTime;
    const std::uint32_t index =
        second * kFps + static_cast<std::uint32_t>(info->subSecond) * kFps / 1000u;
    ok = info->videoInfo1 == 0x0102 && info->videoInfo2 == 0x0304 && info->videoInfo3 == 0x0506 &&
         info->videoLength == kVideoBytes && info->audioLength == 0 && info->reserved == 0 &&
         length == kVideoBytes;
    for (std::int32_t k = 0; ok && k < length; ++k) {
      ok = data[k] ==
           static_cast<unsigned char>((index * 131u + static_cast<std::uint32_t>(k) * 7u) & 0xFFu);
    }
  }
  if (!ok) {
    __atomic_fetch_add(&frames->bad, 1, __ATOMIC_SEQ_CST);
    return;
  }
  if (__atomic_add_fetch(&frames->good, 1, __ATOMIC_SEQ_CST) ==
      __atomic_load_n(&frames->wanted, __ATOMIC_SEQ_CST)) {
    SetEvent(frames->enough);
  }
}

bool WaitForFrames(Frames& frames, int wanted) {
  frames.enough = CreateEventA(nullptr, 1, 0, nullptr);
  __atomic_store_n(&frames.wanted, wanted, __ATOMIC_SEQ_CST);
  const bool arrived = __atomic_load_n(&frames.good, __ATOMIC_SEQ_CST) >= wanted ||
                       WaitForSingleObject(frames.enough, kWaitForFramesMs) == 0;
  CloseHandle(frames.enough);
  return arrived;
}

int RunStream(const char* transport, std::uint32_t port) {
  std::uint8_t tcpStream = 0;
  std::uint32_t mode = 0;
  if (strcmp(transport, "tcp") == 0) {
    tcpStream = 1;
  } else if (strcmp(transport, "rp") == 0) {
    mode = 3;
  } else if (strcmp(transport, "udp") != 0) {
    printf("unknown transport %s\n", transport);
    return 2;
  }
  static const char kRequest[] = "ch1";
  Frames frames;
  Kavrel* first = new Kavrel;
  Check(first->InitModel(false, 0, 0), "InitModel");
  first->SetCallBack(OnFrame, &frames);
  first->SetPlayHandle(kPlayHandle);
  first->SetNssProtocolVersion(259);
  Check(first->InitNetwork("127.0.0.1", port, 0, tcpStream, mode, 0), "InitNetwork");
  Check(first->RemoteMediaRequery(kRequest, sizeof kRequest - 1, 0), "RemoteMediaRequery");
  Check(first->Start(), "Start");
  Check(WaitForFrames(frames, 20), "20 frames within 60 s");

  // A copy keeps the stream when the first object is deleted.
  Kavrel second(*first);
  delete first;
  Check(WaitForFrames(frames, __atomic_load_n(&frames.good, __ATOMIC_SEQ_CST) + 20),
        "frames go on after the first object is deleted");
  KavrelStreamStats stats = {};
  stats.size = sizeof stats;
  Check(second.GetStreamStats(&stats) == static_cast<std::int32_t>(sizeof stats),
        "GetStreamStats answers its size");
  Check(stats.size == sizeof stats, "GetStreamStats leaves the caller's size");
  Check(stats.receiveState == 1, "GetStreamStats: the stream is running");
  Check(stats.framesDelivered >= 20 && stats.framesDelivered <= stats.framesHandedOff &&
            stats.framesHandedOff <= stats.framesStarted,
        "GetStreamStats: at least the 20 frames waited for delivered, no more than handed off, "
        "no more handed off than started");
  Check(stats.packetsAssembled <= stats.packetsReceived && stats.bytesReceived > 0,
        "GetStreamStats: no more packets assembled than received");
  std::uint64_t count = 0;
  std::uint32_t seconds = 0;
  Check(second.GetFrameCount(count) == 0 && count > 0, "GetFrameCount counts frames");
  Check(second.GetCurTime(seconds) == 0, "GetCurTime answers done");
  Check(second.Stop(), "Stop");
  const int good = __atomic_load_n(&frames.good, __ATOMIC_SEQ_CST);
  const int bad = __atomic_load_n(&frames.bad, __ATOMIC_SEQ_CST);
  Check(bad == 0, "every frame matches the server's stream");
  printf("%s: %d frames checked with their _DECODEINFO, %d wrong, frame count %lu\n", transport,
         good, bad, static_cast<unsigned long>(count));
  return 0;
}

int Run(int argc, char** argv) {
  Kavrel::InitLog();
  Kavrel::EnableLog(1);
  {
    Kavrel bare;
    CheckWithoutSession(bare, "an object without InitModel");
    Kavrel stopped;
    Check(stopped.InitModel(false, 0, 0), "InitModel");
    stopped.Stop();
    Check(!stopped.Start(), "Start after Stop");
  }
  CheckBadArguments();
  CheckObjects();
  CheckMicrosoftShapes();
  int result = 0;
  if (argc == 4 && strcmp(argv[1], "stream") == 0) {
    result = RunStream(argv[2], static_cast<std::uint32_t>(strtoul(argv[3], nullptr, 10)));
  } else if (argc != 2 || strcmp(argv[1], "errors") != 0) {
    printf("usage: msvc_host errors | stream udp|rp|tcp PORT\n");
    return 2;
  }
  Kavrel::ReleaseLog();
  printf("msvc_host: %d checks, %d failed\n", checks, failures);
  if (result != 0) return result;
  return failures == 0 ? 0 : 1;
}

}  // namespace

// The program's entry (lld-link /entry:HostEntry): there is no C runtime start-up code.
extern "C" void __cdecl HostEntry() {
  int argc = 0;
  char** argv = nullptr;
  char** env = nullptr;
  StartupInfo info = {0};
  __getmainargs(&argc, &argv, &env, 0, &info);
  exit(Run(argc, argv));  // msvcrt's exit flushes stdout
}
