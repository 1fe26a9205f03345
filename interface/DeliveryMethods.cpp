// interface/DeliveryMethods.cpp - the Kavrel methods of frame delivery and the player
// pass-through methods.
//
// Each checks the session, then the piece it needs, then its own arguments, and maps the
// player's answer: 1 is done (kDone), anything else failed (kFailed). They run on the caller's
// thread without a lock of their own; the player accepts calls while frames flow to the same
// instance.
#include "delivery/VardoBinding.h"
#include "interface/Session.h"
#include "kavrel/Kavrel.h"
#include "log/Log.h"
#include "wire/ResultCodes.h"

using kavrel::kDone;
using kavrel::kFailed;
using kavrel::kNoSession;
using kavrel::kNullArgument;
using kavrel::kOutOfRange;

namespace {

constexpr std::int32_t kPlayerDone = 1;
constexpr std::uint32_t kMaxVolume = 100;

std::int32_t FromPlayer(std::int32_t answer) { return answer == kPlayerDone ? kDone : kFailed; }

}  // namespace

void Kavrel::SetCallBack(KavrelDecodeCallback callback, void* user) {
  kavrel::StreamPipeline* pipeline = kavrel::PipelineOf(core);
  if (pipeline == nullptr || callback == nullptr) return;
  pipeline->delivery().SetCallBack(callback, user);
}

void Kavrel::SetPlayHandle(std::int32_t playHandle) {
  kavrel::StreamPipeline* pipeline = kavrel::PipelineOf(core);
  if (pipeline == nullptr) return;
  pipeline->delivery().SetPlayHandle(playHandle);
}

void Kavrel::SetWindowHwnd(void* window) {
  if (core == nullptr) return;
  // A window given before the player instance exists is not handed to the player later.
  if (core->playerInstance == 0 || window == nullptr) return;
  const kavrel::PlayerApi& player = kavrel::Player();
  if (player.InitPlayInstance(core->playerInstance, window) == kPlayerDone) {
    player.StartPlayStream(core->playerInstance);
  }
}

std::int32_t Kavrel::CaptureBitmap(const char* path) {
  if (core == nullptr || core->playerInstance == 0) return kNoSession;
  if (path == nullptr) return kNullArgument;
  return FromPlayer(kavrel::Player().CaptureBitmap(core->playerInstance, path));
}

std::int32_t Kavrel::SetDigitalZoom(std::int32_t a, std::int32_t b, std::int32_t c,
                                    std::int32_t d) {
  if (core == nullptr || core->playerInstance == 0) return kNoSession;
  return FromPlayer(kavrel::Player().SetDigitalZoom(core->playerInstance, a, b, c, d));
}

bool Kavrel::SetAudioParam(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d,
                           std::int32_t e) {
  // Needs only the session: without a player instance the player is asked with instance 0.
  if (core == nullptr) return false;
  if (kavrel::Player().SetAudioParam(core->playerInstance, a, b, c, d, e) != 0) return true;
  // The decoding player reads (coding, rate, channels, bits, reserved) and refuses a coding
  // it does not play; its audio is then not played.
  kavrel::log::WriteLog("SetAudioParam(%d, %d, %d, %d, %d): refused by the player", a, b, c, d, e);
  return false;
}

std::int32_t Kavrel::StartAudio() {
  if (core == nullptr || core->playerInstance == 0) return kNoSession;
  return FromPlayer(kavrel::Player().SetAudio(core->playerInstance, 1));
}

std::int32_t Kavrel::StopAudio() {
  if (core == nullptr || core->playerInstance == 0) return kNoSession;
  return FromPlayer(kavrel::Player().SetAudio(core->playerInstance, 0));
}

std::int32_t Kavrel::GetAudioVolume(std::int32_t& volume) {
  if (core == nullptr || core->playerInstance == 0) return kNoSession;
  // The player writes the caller's variable; nothing is written here.
  return FromPlayer(kavrel::Player().GetVolume(core->playerInstance, &volume));
}

std::int32_t Kavrel::SetAudioVolume(std::int32_t volume) {
  if (core == nullptr || core->playerInstance == 0) return kNoSession;
  // Read as unsigned, so every negative volume is out of range too.
  if (static_cast<std::uint32_t>(volume) > kMaxVolume) return kOutOfRange;
  return FromPlayer(kavrel::Player().SetVolume(core->playerInstance, volume));
}

std::int32_t Kavrel::SetSpeed(std::int32_t speed) {
  if (core == nullptr || core->playerInstance == 0) return kNoSession;
  return FromPlayer(kavrel::Player().SetSpeed(core->playerInstance, speed));
}
