// player/decoding/VardoPictures.h - what the decoding player tells beyond the 14 functions.
//
// Not part of the player interface: tools and tests use it to see how the pictures are doing
// (kavrel-cli looks the function up at run time, so that it works with any player library).
// Exported by the decoding libvardo beside the 14 VARDO_ functions.
#pragma once

#include <cstdint>

#include "kavrel/VardoDecoder.h"

extern "C" {

// Given to VARDO_InitPlayInstance (through Kavrel::SetWindowHwnd) in place of a window: the
// player opens a window of its own. No X11 window id has its top bits set and no HWND is -1.
#define VARDO_OWN_WINDOW (reinterpret_cast<void*>(~std::uintptr_t{0}))

enum VardoWindowState : std::int32_t {
  kVardoNoWindow = 0,  // no window was asked for
  kVardoShowing = 1,   // drawing into a window
  kVardoClosed = 2,    // the player's own window was closed by the user
  kVardoHeadless = 3,  // a window was asked for, but there is no display, or the host destroyed
                       // its window while the player drew into it
};

struct VardoPictureStats {
  std::uint64_t videoFrames;  // video frames accepted by VARDO_SendVideoFrame
  std::uint64_t videoBytes;
  std::uint64_t audioFrames;  // audio frames accepted (VardoSoundStats says what became of them)
  std::uint64_t audioBytes;
  std::uint64_t taken;        // frames the decoder is done with (decoded or not)
  std::uint64_t decoded;      // pictures that came out of the decoder
  std::uint64_t undecodable;  // frames that are not video of a known codec, or damaged
  std::uint64_t dropped;      // frames dropped undecoded because the queue was full
  std::uint64_t flushed;      // frames dropped undecoded by a seek
  std::uint64_t shown;        // pictures drawn into the window
  std::int32_t codec;         // 0 none yet, 1 H.264, 2 H.265, 3 MJPEG
  std::int32_t width;         // the last decoded picture's size; 0 before the first
  std::int32_t height;
  std::int32_t announcedWidth;  // videoInfo1 and videoInfo2 of the latest frame
  std::int32_t announcedHeight;
  std::int32_t windowState;    // a VardoWindowState
  std::uint64_t nativeWindow;  // the X11 window id or HWND drawn into; 0 when none
  std::int32_t speed;          // last VARDO_SetSpeed
  std::int32_t volume;         // 0 to 100
  std::int32_t soundOn;
  std::int32_t zoom[4];  // last accepted VARDO_SetDigitalZoom rectangle
  std::int32_t seeks;    // VARDO_NotifySeek calls
};

// Copies the instance's figures into *out. 1 = done, 0 for an unknown handle or a null out.
VARDO_EXPORT std::int32_t VARDO_InspectPictures(std::int32_t instance, VardoPictureStats* out);

// The sound: what became of the audio frames, and what the device took. Sample counts are
// sample frames (one sample of every channel) at the device's rate.
struct VardoSoundStats {
  std::uint64_t frames;          // audio frames accepted by VARDO_SendAudioFrame
  std::uint64_t decoded;         // frames that gave samples
  std::uint64_t undecodable;     // frames under no playable coding, or damaged: silence instead
  std::uint64_t dropped;         // frames dropped undecoded because the audio queue was full
  std::uint64_t flushed;         // frames dropped undecoded by a seek
  std::uint64_t skipped;         // decoded frames not played: a speed other than normal
  std::uint64_t pulled;          // samples the device took from the queue, heard or silenced
  std::uint64_t heard;           // of them, played at the volume (sound on, normal speed)
  std::uint64_t queued;          // samples waiting for the device now
  std::uint64_t samplesDropped;  // samples dropped: the live queue's bound
  std::uint64_t samplesLate;     // samples of timed frames that came too late for their time
  std::uint64_t silence;         // samples of silence put in a gap of a timed stream
  std::uint64_t underruns;       // pulls that found no samples while sound was flowing
  std::int64_t maxDriftUs;       // the largest offset from the clock a timed frame was played at
  std::int32_t coding;  // what SetAudioParam left: 1 mu-law, 2 A-law, 3 PCM, 4 AAC, -1 none
  std::int32_t rate;    // its rate and channels (AAC: 0, its headers say)
  std::int32_t channels;
  std::int32_t deviceOpen;  // 1 a sound device plays, 0 none yet or none to be had (headless)
  std::int32_t deviceRate;
  std::int32_t deviceChannels;
};

// Copies the instance's sound figures into *out. 1 = done, 0 for an unknown handle or a null
// out.
VARDO_EXPORT std::int32_t VARDO_InspectSound(std::int32_t instance, VardoSoundStats* out);

}  // extern "C"
