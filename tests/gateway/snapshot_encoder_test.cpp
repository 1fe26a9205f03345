// tests/gateway/snapshot_encoder_test.cpp - EncodeJpeg on key frames that GStreamer's own
// encoders make (H.264, H.265, JPEG), and on frames that cannot give a picture.
#include "snapshot/SnapshotEncoder.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <string>

namespace kavrel::gateway {
namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr GstClockTime kPullBound = 20 * GST_SECOND;

bool HaveElements(std::initializer_list<const char*> names, std::string* missing) {
  for (const char* name : names) {
    GstElementFactory* factory = gst_element_factory_find(name);
    if (factory == nullptr) {
      *missing = name;
      return false;
    }
    gst_object_unref(factory);
  }
  return true;
}

// The first sample at the end of a launch line that ends in "appsink name=sink ...". The sinks
// here take no clock (sync=false): a sink that waits on the clock while the pipeline is set to
// NULL can hang in the system clock's unschedule, which is no part of what these tests check.
GstSample* FirstSample(const std::string& launch) {
  GError* error = nullptr;
  GstElement* pipeline = gst_parse_launch(launch.c_str(), &error);
  if (pipeline == nullptr || error != nullptr) {
    ADD_FAILURE() << launch << ": " << (error != nullptr ? error->message : "");
    g_clear_error(&error);
    if (pipeline != nullptr) gst_object_unref(pipeline);
    return nullptr;
  }
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kPullBound);
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return sample;
}

// The size of a JPEG as jpegdec reads it; 0x0 when it does not decode.
std::pair<int, int> DecodedSize(const std::vector<std::uint8_t>& jpeg) {
  GstElement* pipeline = gst_parse_launch(
      "appsrc name=src caps=image/jpeg ! jpegdec ! appsink name=sink sync=false", nullptr);
  GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline), "src");
  GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline), "sink");
  gst_element_set_state(pipeline, GST_STATE_PLAYING);
  GstBuffer* buffer = gst_buffer_new_memdup(jpeg.data(), jpeg.size());
  gst_app_src_push_buffer(GST_APP_SRC(src), buffer);
  gst_app_src_end_of_stream(GST_APP_SRC(src));
  std::pair<int, int> size{0, 0};
  GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), kPullBound);
  if (sample != nullptr) {
    const GstStructure* structure = gst_caps_get_structure(gst_sample_get_caps(sample), 0);
    gst_structure_get_int(structure, "width", &size.first);
    gst_structure_get_int(structure, "height", &size.second);
    gst_sample_unref(sample);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(src);
  gst_object_unref(sink);
  gst_object_unref(pipeline);
  return size;
}

class SnapshotEncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { gst_init(nullptr, nullptr); }
};

const std::string kPattern =
    "videotestsrc num-buffers=1 pattern=smpte ! video/x-raw,format=I420,width=" +
    std::to_string(kWidth) + ",height=" + std::to_string(kHeight) + ",framerate=25/1 ! ";

TEST_F(SnapshotEncoderTest, KeyFramesOfEachCodecBecomeJpegs) {
  struct Case {
    const char* name;
    std::initializer_list<const char*> elements;  // needed to make the key frame
    std::string encode;
    const char* capsName;
  };
  const Case cases[] = {
      {"h264",
       {"openh264enc", "h264parse"},
       "openh264enc ! h264parse config-interval=-1 ! "
       "video/x-h264,stream-format=byte-stream,alignment=au ! ",
       "video/x-h264"},
      {"h265",
       {"x265enc", "h265parse"},
       "x265enc ! h265parse config-interval=-1 ! "
       "video/x-h265,stream-format=byte-stream,alignment=au ! ",
       "video/x-h265"},
      {"jpeg", {"jpegenc"}, "jpegenc ! ", "image/jpeg"},
  };
  int ran = 0;
  for (const Case& c : cases) {
    std::string missing;
    if (!HaveElements(c.elements, &missing)) {
      std::printf("%s: skipped, no %s here\n", c.name, missing.c_str());
      continue;
    }
    ++ran;
    GstSample* keyFrame = FirstSample(kPattern + c.encode + "appsink name=sink sync=false");
    ASSERT_NE(keyFrame, nullptr) << c.name;
    EXPECT_TRUE(gst_structure_has_name(gst_caps_get_structure(gst_sample_get_caps(keyFrame), 0),
                                       c.capsName))
        << c.name;
    std::vector<std::uint8_t> jpeg;
    std::string error;
    EXPECT_TRUE(EncodeJpeg(keyFrame, &jpeg, &error)) << c.name << ": " << error;
    gst_sample_unref(keyFrame);
    ASSERT_GE(jpeg.size(), 4u) << c.name;
    EXPECT_EQ(jpeg[0], 0xff);  // SOI
    EXPECT_EQ(jpeg[1], 0xd8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xff);  // EOI
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xd9);
    EXPECT_EQ(DecodedSize(jpeg), std::make_pair(kWidth, kHeight)) << c.name;
  }
  EXPECT_GT(ran, 0) << "no encoder to make a key frame with";
}

TEST_F(SnapshotEncoderTest, FramesWithoutAPictureFailWithAReason) {
  std::vector<std::uint8_t> jpeg = {1, 2, 3};
  std::string error;
  EXPECT_FALSE(EncodeJpeg(nullptr, &jpeg, &error));
  EXPECT_TRUE(jpeg.empty());
  EXPECT_FALSE(error.empty());

  // Bytes that are no H.264 at all, under H.264 caps: no picture, an error, no hang.
  const std::string noise(4096, '\x5a');
  GstBuffer* buffer = gst_buffer_new_memdup(noise.data(), noise.size());
  GstCaps* caps = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
  GstSample* garbage = gst_sample_new(buffer, caps, nullptr, nullptr);
  gst_buffer_unref(buffer);
  gst_caps_unref(caps);
  error.clear();
  EXPECT_FALSE(EncodeJpeg(garbage, &jpeg, &error));
  EXPECT_TRUE(jpeg.empty());
  EXPECT_FALSE(error.empty());
  std::printf("garbage: %s\n", error.c_str());
  gst_sample_unref(garbage);

  // A sample without caps.
  buffer = gst_buffer_new_memdup(noise.data(), noise.size());
  GstSample* bare = gst_sample_new(buffer, nullptr, nullptr, nullptr);
  gst_buffer_unref(buffer);
  EXPECT_FALSE(EncodeJpeg(bare, &jpeg, &error));
  gst_sample_unref(bare);
}

}  // namespace
}  // namespace kavrel::gateway
