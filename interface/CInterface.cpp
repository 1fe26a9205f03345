// interface/CInterface.cpp - the C interface: one function per method of class Kavrel.
//
// A handle is a heap record holding one Kavrel object; every function checks its pointers and
// calls that object's method, so results, callbacks and threads are the class's own. In C++ the
// header's types are the class's, so callbacks pass through unconverted.
#include "kavrel/kavrel_c.h"

#include <cstddef>
#include <new>

#include "kavrel/Kavrel.h"
#include "wire/ResultCodes.h"

// The C declarations in kavrel_c.h spell out these layouts; the C test checks the same offsets
// from the C side.
static_assert(sizeof(_DECODEINFO) == 32 && offsetof(_DECODEINFO, videoInfo1) == 0 &&
              offsetof(_DECODEINFO, videoInfo2) == 4 && offsetof(_DECODEINFO, videoInfo3) == 8 &&
              offsetof(_DECODEINFO, videoLength) == 12 &&
              offsetof(_DECODEINFO, audioLength) == 16 && offsetof(_DECODEINFO, seconds) == 20 &&
              offsetof(_DECODEINFO, subSecond) == 24 && offsetof(_DECODEINFO, reserved) == 28);
// The eight 32-bit words of value fill the whole record: the recording code reads up to value[7],
// which ends at byte 32.
static_assert(sizeof(AduioParam) == 32 && offsetof(AduioParam, value) == 0);

using kavrel::kDone;
using kavrel::kNoSession;
using kavrel::kNullArgument;

// Each handle owns its own Kavrel object, but handles copied from one another may refer to the
// same session; the counting is done by the object's copy and destruction, not here.
struct kavrel_session {
  Kavrel object;
};

namespace {

// Turns the class's bool into C's 1 or 0. Functions that use it also answer 0 for a null handle,
// so a caller cannot tell that from a refusal.
std::int32_t AsInt(bool value) { return value ? 1 : 0; }

}  // namespace

extern "C" {

// Null when memory runs out. The new handle has no session yet; kavrel_init_model makes it.
kavrel_session* kavrel_create(void) { return new (std::nothrow) kavrel_session{}; }

// The copy shares the session, so a stop through one handle stops it for both, and each handle
// needs its own release. Copied before kavrel_init_model there is nothing to share: each handle
// then gets a session of its own.
kavrel_session* kavrel_duplicate(const kavrel_session* other) {
  if (other == nullptr) return nullptr;
  return new (std::nothrow) kavrel_session{other->object};
}

// The target's earlier session loses one reference and is torn down if that was the last.
// Assigning a handle to itself is harmless, because the new reference is taken first.
std::int32_t kavrel_assign(kavrel_session* target, const kavrel_session* source) {
  if (target == nullptr || source == nullptr) return kNoSession;
  target->object = source->object;
  return kDone;
}

// Null is allowed. The handle is freed at once, the session only with its last handle; from one of
// the session's own callbacks that teardown moves to another thread.
void kavrel_release(kavrel_session* handle) { delete handle; }

// Any nonzero usePlayer selects the player. A later call replaces the pipeline and clears the
// stopped mark, which makes it the way back after kavrel_stop.
std::int32_t kavrel_init_model(kavrel_session* handle, std::int32_t usePlayer,
                               std::uint32_t playerArg1, std::uint32_t playerArg2) {
  if (handle == nullptr) return 0;
  return AsInt(handle->object.InitModel(usePlayer != 0, playerArg1, playerArg2));
}

// Comes after kavrel_init_model and connects once per pipeline. Bad arguments are refused before
// anything is opened: remotePort 0 answers 0, and a corrected call may follow.
std::int32_t kavrel_init_network(kavrel_session* handle, const char* serverAddress,
                                 std::uint32_t remotePort, std::uint32_t localPort,
                                 std::uint8_t tcpStream, std::uint32_t transportMode,
                                 std::int32_t reassemblyTag) {
  if (handle == nullptr) return 0;
  return AsInt(handle->object.InitNetwork(serverAddress, remotePort, localPort, tcpStream,
                                          transportMode, reassemblyTag));
}

std::int32_t kavrel_remote_media_requery(kavrel_session* handle, const char* requestText,
                                         std::uint32_t requestTextLength,
                                         std::uint32_t requestValue) {
  if (handle == nullptr) return 0;
  return AsInt(handle->object.RemoteMediaRequery(requestText, requestTextLength, requestValue));
}

std::int32_t kavrel_start(kavrel_session* handle) {
  return handle == nullptr ? 0 : AsInt(handle->object.Start());
}

// Answers 1 for any handle that has a session, even one already stopped. Starting, connecting and
// seeking are then refused until kavrel_init_model runs again.
std::int32_t kavrel_stop(kavrel_session* handle) {
  return handle == nullptr ? 0 : AsInt(handle->object.Stop());
}

void kavrel_set_nss_protocol_version(kavrel_session* handle, std::int32_t version) {
  if (handle != nullptr) handle->object.SetNssProtocolVersion(version);
}

std::int32_t kavrel_set_tcp_record_cb(kavrel_session* handle, std::int32_t flowUser,
                                      KavrelFlowCallback flowCallback, void* flowContext) {
  if (handle == nullptr) return kNoSession;
  // The class takes the callback untyped and gives it its type back.
  return handle->object.SetTCPRecordCB(flowUser, reinterpret_cast<void*>(flowCallback),
                                       flowContext);
}

std::int32_t kavrel_set_delivery_on_receive_thread(kavrel_session* handle,
                                                   std::int32_t onReceiveThread) {
  if (handle == nullptr) return 0;
  return AsInt(handle->object.SetDeliveryOnReceiveThread(onReceiveThread != 0));
}

// Dropped silently before kavrel_init_model has built a pipeline. A null callback is ignored too,
// so it cannot remove an earlier one.
void kavrel_set_callback(kavrel_session* handle, KavrelDecodeCallback callback, void* user) {
  if (handle != nullptr) handle->object.SetCallBack(callback, user);
}

void kavrel_set_play_handle(kavrel_session* handle, std::int32_t playHandle) {
  if (handle != nullptr) handle->object.SetPlayHandle(playHandle);
}

// Has an effect only once kavrel_init_model has created a player instance; with no return value,
// the caller is not told when the window was ignored.
void kavrel_set_window_hwnd(kavrel_session* handle, void* window) {
  if (handle != nullptr) handle->object.SetWindowHwnd(window);
}

// kNoSession also covers a session built without the player, since the capture needs a player
// instance.
std::int32_t kavrel_capture_bitmap(kavrel_session* handle, const char* path) {
  return handle == nullptr ? kNoSession : handle->object.CaptureBitmap(path);
}

std::int32_t kavrel_set_digital_zoom(kavrel_session* handle, std::int32_t a, std::int32_t b,
                                     std::int32_t c, std::int32_t d) {
  return handle == nullptr ? kNoSession : handle->object.SetDigitalZoom(a, b, c, d);
}

std::int32_t kavrel_set_audio_param(kavrel_session* handle, std::int32_t a, std::int32_t b,
                                    std::int32_t c, std::int32_t d, std::int32_t e) {
  return handle == nullptr ? 0 : AsInt(handle->object.SetAudioParam(a, b, c, d, e));
}

std::int32_t kavrel_start_audio(kavrel_session* handle) {
  return handle == nullptr ? kNoSession : handle->object.StartAudio();
}

std::int32_t kavrel_stop_audio(kavrel_session* handle) {
  return handle == nullptr ? kNoSession : handle->object.StopAudio();
}

// The method takes a reference, so the pointer has to be checked before it is dereferenced. With
// both arguments null the answer is kNoSession.
std::int32_t kavrel_get_audio_volume(kavrel_session* handle, std::int32_t* volume) {
  if (handle == nullptr) return kNoSession;
  if (volume == nullptr) return kNullArgument;
  return handle->object.GetAudioVolume(*volume);
}

// Accepts 0 to 100: 101 is out of range, and so is -1, which reads as 4294967295 when unsigned.
std::int32_t kavrel_set_audio_volume(kavrel_session* handle, std::int32_t volume) {
  return handle == nullptr ? kNoSession : handle->object.SetAudioVolume(volume);
}

std::int32_t kavrel_set_speed(kavrel_session* handle, std::int32_t speed) {
  return handle == nullptr ? kNoSession : handle->object.SetSpeed(speed);
}

// Fails with kNoPictureProperties while the stream's picture properties are not available. A null
// audioParam leaves the writer's audio settings untouched; otherwise only words 3, 4, 5 and 7 are
// read.
std::int32_t kavrel_start_local_record(kavrel_session* handle, const char* recordPath,
                                       const char* fileInfo, std::int32_t videoWord3,
                                       std::int32_t videoWord4, AduioParam* audioParam) {
  if (handle == nullptr) return kNoSession;
  return handle->object.StartLocalRecord(recordPath, fileInfo, videoWord3, videoWord4, audioParam);
}

std::int32_t kavrel_stop_local_record(kavrel_session* handle) {
  return handle == nullptr ? kNoSession : handle->object.StopLocalRecord();
}

std::int32_t kavrel_is_local_record(kavrel_session* handle) {
  return handle == nullptr ? 0 : AsInt(handle->object.IsLocalRecord());
}

// The id is stored before the callback, and a null callback is passed on to the writer rather than
// ignored.
std::int32_t kavrel_set_local_record_process_callback(kavrel_session* handle, std::int32_t recordId,
                                                      KavrelRecordProgressCallback callback,
                                                      void* user) {
  if (handle == nullptr) return kNoSession;
  return handle->object.SetLocalRecordProcessCallBack(recordId, callback, user);
}

void kavrel_set_local_record_procee_cb(kavrel_session* handle, KavrelDataCallback callback,
                                       void* user) {
  if (handle != nullptr) handle->object.SetLocalRecordProceeCB(callback, user);
}

// A session without a player instance answers kNoSession, a stopped one kFailed.
std::int32_t kavrel_set_cur_section(kavrel_session* handle, std::int32_t section, std::int32_t base,
                                    std::int32_t offset) {
  return handle == nullptr ? kNoSession : handle->object.SetCurSection(section, base, offset);
}

// Unlike kavrel_set_cur_section, a session without a player instance answers kFailed here.
std::int32_t kavrel_set_rep_operation(kavrel_session* handle, std::int32_t operation) {
  return handle == nullptr ? kNoSession : handle->object.SetRepOperation(operation);
}

// count is read as well as written, so it must be initialised, normally with the previous answer.
// If it holds 120, the counter is still 120 and bytes have arrived since, it becomes 121.
std::int32_t kavrel_get_frame_count(kavrel_session* handle, std::uint64_t* count) {
  if (handle == nullptr) return kNoSession;
  if (count == nullptr) return kNullArgument;
  return handle->object.GetFrameCount(*count);
}

// Before a connection provides a frame hand-off, the answer can be kDone with seconds unchanged,
// so initialise it.
std::int32_t kavrel_get_cur_time(kavrel_session* handle, std::uint32_t* seconds) {
  if (handle == nullptr) return kNoSession;
  if (seconds == nullptr) return kNullArgument;
  return handle->object.GetCurTime(*seconds);
}

std::int32_t kavrel_get_stream_stats(kavrel_session* handle, KavrelStreamStats* stats) {
  if (handle == nullptr) return kNoSession;
  return handle->object.GetStreamStats(stats);
}

// Needs the frame hand-off to exist; without it, or with a null callback or callerRecord, the call
// is dropped silently.
void kavrel_set_process_callback(kavrel_session* handle, KavrelDataCallback callback, void* user,
                                 void* callerRecord) {
  if (handle != nullptr) handle->object.SetProcessCallBack(callback, user, callerRecord);
}

// Belongs between kavrel_init_model and kavrel_init_network: the sizes apply at the next connect,
// and a connected pipeline does not connect again.
std::int32_t kavrel_set_frame_buffer(kavrel_session* handle, std::int32_t slotCount,
                                     std::int32_t slotSize) {
  return handle == nullptr ? 0 : AsInt(handle->object.SetFrameBuffer(slotCount, slotSize));
}

std::int32_t kavrel_send_audio_data(kavrel_session* handle, const unsigned char* data,
                                    std::uint32_t length, std::uint8_t audioTag,
                                    std::uint16_t audioRate, std::uint16_t audioInfoA,
                                    std::uint16_t audioInfoB) {
  if (handle == nullptr) return kNoSession;
  return handle->object.SendAudioData(data, length, audioTag, audioRate, audioInfoA, audioInfoB);
}

// The log functions take no handle because the log belongs to the class, not to a session.
void kavrel_init_log(void) { Kavrel::InitLog(); }

void kavrel_enable_log(std::int32_t enable) { Kavrel::EnableLog(enable); }

void kavrel_release_log(void) { Kavrel::ReleaseLog(); }

}  // extern "C"
