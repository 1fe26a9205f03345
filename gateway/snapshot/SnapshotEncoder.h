// gateway/snapshot/SnapshotEncoder.h - one key frame as a JPEG picture, for the snapshot route.
//
// A key frame of H.264 or H.265 (byte stream, with its parameter sets in band, as kavrelsrc
// hands them out) or any other format decodebin knows is decoded and encoded by a short-lived
// pipeline: appsrc (the sample's caps) ! decodebin ! videoconvert ! jpegenc ! appsink. A JPEG
// sample (image/jpeg caps) is returned as it is. Blocking, at most kSnapshotTimeout; callable
// from any thread, each call with a pipeline of its own.
#pragma once

#include <gst/gst.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace kavrel::gateway {

inline constexpr std::chrono::milliseconds kSnapshotTimeout{5000};

// false with *error set when the sample has no buffer or caps, the pipeline cannot be built, the
// frame does not decode, or no picture came within kSnapshotTimeout.
bool EncodeJpeg(GstSample* keyFrame, std::vector<std::uint8_t>* jpeg, std::string* error);

}  // namespace kavrel::gateway
