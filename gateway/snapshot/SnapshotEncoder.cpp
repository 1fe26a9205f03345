// gateway/snapshot/SnapshotEncoder.cpp - decodes one key frame and encodes it as JPEG.
#include "snapshot/SnapshotEncoder.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include <cstring>

namespace kavrel::gateway {

namespace {

// How often the wait for the picture looks at the bus for an error.
constexpr GstClockTime kPollStep = 100 * GST_MSECOND;

void SetError(std::string* error, std::string text) {
  if (error != nullptr) *error = std::move(text);
}

// The first error message on the bus, if any (without blocking).
bool TakeBusError(GstElement* pipeline, std::string* text) {
  GstBus* bus = gst_element_get_bus(pipeline);
  GstMessage* message = gst_bus_pop_filtered(bus, GST_MESSAGE_ERROR);
  gst_object_unref(bus);
  if (message == nullptr) return false;
  GError* gerror = nullptr;
  gchar* debug = nullptr;
  gst_message_parse_error(message, &gerror, &debug);
  *text = gerror != nullptr ? gerror->message : "unknown error";
  g_clear_error(&gerror);
  g_free(debug);
  gst_message_unref(message);
  return true;
}

}  // namespace

bool EncodeJpeg(GstSample* keyFrame, std::vector<std::uint8_t>* jpeg, std::string* error) {
  if (jpeg == nullptr) return false;
  jpeg->clear();
  GstBuffer* buffer = keyFrame != nullptr ? gst_sample_get_buffer(keyFrame) : nullptr;
  GstCaps* caps = keyFrame != nullptr ? gst_sample_get_caps(keyFrame) : nullptr;
  if (buffer == nullptr || caps == nullptr || gst_caps_is_empty(caps) ||
      gst_buffer_get_size(buffer) == 0) {
    SetError(error, "no frame to encode");
    return false;
  }
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  if (gst_structure_has_name(structure, "image/jpeg")) {
    GstMapInfo map;
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) {
      SetError(error, "cannot read the frame");
      return false;
    }
    jpeg->assign(map.data, map.data + map.size);
    gst_buffer_unmap(buffer, &map);
    return true;
  }

  GError* parseError = nullptr;
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src format=time ! decodebin ! videoconvert ! jpegenc ! "
      "appsink name=sink sync=false max-buffers=1",
      &parseError);
  if (pipeline == nullptr || parseError != nullptr) {
    SetError(error, std::string("cannot build the snapshot pipeline: ") +
                        (parseError != nullptr ? parseError->message : "unknown error"));
    g_clear_error(&parseError);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return false;
  }
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_app_src_set_caps(GST_APP_SRC(src), caps);

  bool ok = false;
  std::string failure;
  if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    failure = "the snapshot pipeline does not start";
  } else {
    // A copy of the buffer's metadata with its memory shared: the times start at 0 for this
    // pipeline, and the camera's buffer stays untouched.
    GstBuffer* frame = gst_buffer_copy(buffer);
    GST_BUFFER_PTS(frame) = 0;
    GST_BUFFER_DTS(frame) = 0;
    GST_BUFFER_FLAG_UNSET(frame, GST_BUFFER_FLAG_DELTA_UNIT);
    gst_app_src_push_buffer(GST_APP_SRC(src), frame);  // takes the buffer
    gst_app_src_end_of_stream(GST_APP_SRC(src));
    const gint64 deadline =
        g_get_monotonic_time() +
        std::chrono::duration_cast<std::chrono::microseconds>(kSnapshotTimeout).count();
    while (!ok) {
      if (TakeBusError(pipeline, &failure)) {
        failure = "the frame does not decode: " + failure;
        break;
      }
      GstSample* picture = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kPollStep);
      if (picture != nullptr) {
        GstBuffer* out = gst_sample_get_buffer(picture);
        GstMapInfo map;
        if (out != nullptr && gst_buffer_map(out, &map, GST_MAP_READ)) {
          jpeg->assign(map.data, map.data + map.size);
          gst_buffer_unmap(out, &map);
          ok = !jpeg->empty();
        }
        gst_sample_unref(picture);
        if (!ok) failure = "the encoder gave an empty picture";
        break;
      }
      if (gst_app_sink_is_eos(GST_APP_SINK(sink))) {
        if (!TakeBusError(pipeline, &failure)) failure = "the frame gave no picture";
        break;
      }
      if (g_get_monotonic_time() >= deadline) {
        failure = "no picture within " + std::to_string(kSnapshotTimeout.count()) + " ms";
        break;
      }
    }
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  if (!ok) {
    jpeg->clear();
    SetError(error, failure);
  }
  return ok;
}

}  // namespace kavrel::gateway
