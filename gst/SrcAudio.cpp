// gst/SrcAudio.cpp - how kavrelsrc's audio pad says what its bytes are: the audio-coding,
// audio-rate and audio-channels properties and the caps they give.
//
// An NSS frame header says how many audio bytes follow the video, not how they are coded. With
// audio-coding none (the default) the bytes go out as they came, as audio/x-kavrel, which no
// element reads; with alaw, mulaw or s16le the pad's caps are the real ones (audio/x-alaw,
// audio/x-mulaw, audio/x-raw S16LE interleaved, at audio-rate and audio-channels), so a
// decoder or audioconvert can take them, and each buffer's duration is its samples' time.
#include "SrcState.h"

namespace kavrel::gstsrc {

namespace {

// Ids far from SrcProperties.cpp's own list, so that the two grow apart.
enum {
  PROP_AUDIO_CODING = 0x100,
  PROP_AUDIO_RATE,
  PROP_AUDIO_CHANNELS,
};

constexpr guint kMinRate = 1000;
constexpr guint kMaxRate = 192000;
constexpr guint kMaxChannels = 2;

constexpr GParamFlags kSetting =
    static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);

guint BytesPerSample(gint coding) { return coding == kAudioS16le ? 2 : 1; }

}  // namespace

void InstallAudioProperties(GObjectClass* object) {
  const Settings d;
  g_object_class_install_property(
      object, PROP_AUDIO_CODING,
      g_param_spec_enum("audio-coding", "Audio coding",
                        "How the stream's audio bytes are coded (the stream does not say): the "
                        "audio pad's caps; none sends them as they came (audio/x-kavrel)",
                        GST_TYPE_KAVREL_AUDIO_CODING, d.audioCoding, kSetting));
  g_object_class_install_property(
      object, PROP_AUDIO_RATE,
      g_param_spec_uint("audio-rate", "Audio rate", "Samples a second of the audio (audio-coding)",
                        kMinRate, kMaxRate, d.audioRate, kSetting));
  g_object_class_install_property(
      object, PROP_AUDIO_CHANNELS,
      g_param_spec_uint("audio-channels", "Audio channels",
                        "Channels of the audio, interleaved (audio-coding)", 1, kMaxChannels,
                        d.audioChannels, kSetting));
}

bool SetAudioProperty(Impl* impl, guint id, const GValue* value) {
  switch (id) {
    case PROP_AUDIO_CODING:
      impl->settings.audioCoding = g_value_get_enum(value);
      return true;
    case PROP_AUDIO_RATE:
      impl->settings.audioRate = g_value_get_uint(value);
      return true;
    case PROP_AUDIO_CHANNELS:
      impl->settings.audioChannels = g_value_get_uint(value);
      return true;
    default:
      return false;
  }
}

bool GetAudioProperty(Impl* impl, guint id, GValue* value) {
  switch (id) {
    case PROP_AUDIO_CODING:
      g_value_set_enum(value, impl->settings.audioCoding);
      return true;
    case PROP_AUDIO_RATE:
      g_value_set_uint(value, impl->settings.audioRate);
      return true;
    case PROP_AUDIO_CHANNELS:
      g_value_set_uint(value, impl->settings.audioChannels);
      return true;
    default:
      return false;
  }
}

GstCaps* AudioCaps(const Settings& s) {
  const auto rate = static_cast<gint>(s.audioRate);
  const auto channels = static_cast<gint>(s.audioChannels);
  switch (s.audioCoding) {
    case kAudioAlaw:
      return gst_caps_new_simple("audio/x-alaw", "rate", G_TYPE_INT, rate, "channels", G_TYPE_INT,
                                 channels, nullptr);
    case kAudioMulaw:
      return gst_caps_new_simple("audio/x-mulaw", "rate", G_TYPE_INT, rate, "channels", G_TYPE_INT,
                                 channels, nullptr);
    case kAudioS16le:
      return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout",
                                 G_TYPE_STRING, "interleaved", "rate", G_TYPE_INT, rate, "channels",
                                 G_TYPE_INT, channels, nullptr);
    default:
      return gst_caps_new_empty_simple("audio/x-kavrel");
  }
}

GstClockTime AudioDuration(const Settings& s, gsize bytes) {
  if (s.audioCoding == kAudioNone || s.audioRate == 0 || s.audioChannels == 0) {
    return GST_CLOCK_TIME_NONE;
  }
  const guint64 samples = bytes / (BytesPerSample(s.audioCoding) * s.audioChannels);
  return gst_util_uint64_scale(samples, GST_SECOND, s.audioRate);
}

}  // namespace kavrel::gstsrc

GType gst_kavrel_audio_coding_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {
      {kavrel::gstsrc::kAudioNone, "Not said: the bytes as they came (audio/x-kavrel)", "none"},
      {kavrel::gstsrc::kAudioAlaw, "G.711 A-law (audio/x-alaw)", "alaw"},
      {kavrel::gstsrc::kAudioMulaw, "G.711 mu-law (audio/x-mulaw)", "mulaw"},
      {kavrel::gstsrc::kAudioS16le, "16-bit little-endian PCM (audio/x-raw, S16LE)", "s16le"},
      {0, nullptr, nullptr},
  };
  if (g_once_init_enter(&type)) {
    GType registered = g_enum_register_static("GstKavrelAudioCoding", values);
    g_once_init_leave(&type, registered);
  }
  return type;
}
