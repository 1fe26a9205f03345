// gst/SrcProperties.cpp - kavrelsrc's properties: their names, ranges and defaults, set and get,
// and the stats structure.
//
// Application's thread (GObject's set and get). The settings are under settingsMutex: the
// session is built from a copy taken at READY, so a setting changed later waits for the next
// session. The stats are read from atomic counters and the queue, never under stateMutex, so
// reading them never waits for the streaming thread.
#include "SrcState.h"

namespace kavrel::gstsrc {

namespace {

// GObject reserves id 0, so PROP_0 only takes up that value and the real ids run from 1 to 18
// (PROP_STREAM_STATS). The audio properties share this id space: SetProperty and GetProperty hand
// on ids they have no case for, so an audio id equal to one of these would land in the wrong case.
enum {
  PROP_0,
  PROP_SERVER,
  PROP_PORT,
  PROP_TRANSPORT,
  PROP_LOCAL_PORT,
  PROP_REQUEST,
  PROP_REQUEST_VALUE,
  PROP_PROTOCOL_VERSION,
  PROP_SLOT_COUNT,
  PROP_SLOT_SIZE,
  PROP_RECORD_LOCATION,
  PROP_PLAYBACK,
  PROP_TIMEOUT,
  PROP_LATENCY,
  PROP_QUEUE_SIZE,
  PROP_STATS,
  PROP_IS_LIVE,
  PROP_RECONNECT,
  PROP_STREAM_STATS,
};

// A string property may be set to NULL, and building a std::string from a null pointer is
// undefined, so NULL is stored as the empty string. The text still belongs to the GValue, which is
// why it is copied into the field.
void SetString(std::string* field, const GValue* value) {
  const gchar* text = g_value_get_string(value);
  *field = text != nullptr ? text : "";
}

// GObject checks a value against the property's spec before calling this, so the ranges given in
// InstallProperties are the only range checks and the cases store what they get. Only
// impl->settings is written; the streaming thread reads impl->active, so a running session does
// not see the change.
void SetProperty(GObject* object, guint id, const GValue* value, GParamSpec* pspec) {
  Impl* impl = ImplOf(object);
  MutexLock lock(impl->settingsMutex);
  switch (id) {
    case PROP_SERVER:
      SetString(&impl->settings.server, value);
      break;
    case PROP_PORT:
      impl->settings.port = g_value_get_uint(value);
      break;
    case PROP_TRANSPORT:
      impl->settings.transport = g_value_get_enum(value);
      break;
    case PROP_LOCAL_PORT:
      impl->settings.localPort = g_value_get_uint(value);
      break;
    case PROP_REQUEST:
      SetString(&impl->settings.request, value);
      break;
    case PROP_REQUEST_VALUE:
      impl->settings.requestValue = g_value_get_uint(value);
      break;
    case PROP_PROTOCOL_VERSION:
      impl->settings.protocolVersion = g_value_get_int(value);
      break;
    case PROP_SLOT_COUNT:
      impl->settings.slotCount = g_value_get_int(value);
      break;
    case PROP_SLOT_SIZE:
      impl->settings.slotSize = g_value_get_int(value);
      break;
    case PROP_RECORD_LOCATION:
      SetString(&impl->settings.recordLocation, value);
      break;
    case PROP_PLAYBACK:
      // A gboolean is an int, so any nonzero value has to count as true.
      impl->settings.playback = g_value_get_boolean(value) != FALSE;
      break;
    case PROP_TIMEOUT:
      impl->settings.timeoutMs = g_value_get_uint(value);
      break;
    case PROP_LATENCY:
      impl->settings.latencyMs = g_value_get_uint(value);
      break;
    case PROP_QUEUE_SIZE:
      impl->settings.queueSize = g_value_get_uint(value);
      break;
    case PROP_RECONNECT:
      impl->settings.reconnect = g_value_get_boolean(value) != FALSE;
      break;
    default:
      // SetAudioProperty answers whether the id was one of its own, and runs with settingsMutex
      // already held. The break leaves the switch, so only an id that neither function knows
      // reaches the warning.
      if (SetAudioProperty(impl, id, value)) break;
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
}

// Each counter is loaded on its own, so the result is not one consistent snapshot: a frame may
// already be in frames-received and not yet in video-frames. "frames-dropped" is the queue's drops
// plus the not-playing ones, so 5 and 2 give 7, but the queue's count is read twice and may grow
// between the reads. The caller owns the structure.
GstStructure* Stats(Impl* impl) {
  const Counters& c = impl->counters;
  // gst_structure_new takes variadic arguments and reads each by the GType in front of it, so a
  // value must have exactly the width of G_TYPE_UINT64; the lambda's return type sees to that, as
  // the casts do for the queue's numbers.
  auto get = [](const std::atomic<std::uint64_t>& v) -> guint64 {
    return v.load(std::memory_order_relaxed);
  };
  // The list is made of name, type and value triples closed by a null pointer; a missing part
  // would shift all that follows, and the compiler may not notice.
  return gst_structure_new(
      "application/x-kavrelsrc-stats", "frames-received", G_TYPE_UINT64, get(c.received),
      "video-frames", G_TYPE_UINT64, get(c.video), "audio-frames", G_TYPE_UINT64, get(c.audio),
      "buffers-pushed", G_TYPE_UINT64, get(c.pushed), "audio-buffers-pushed", G_TYPE_UINT64,
      get(c.audioPushed), "frames-dropped", G_TYPE_UINT64,
      static_cast<guint64>(impl->queue.dropped() + get(c.notPlaying)), "queue-full-drops",
      G_TYPE_UINT64, static_cast<guint64>(impl->queue.dropped()), "not-playing-drops",
      G_TYPE_UINT64, get(c.notPlaying), "frames-malformed", G_TYPE_UINT64, get(c.malformed),
      "frames-before-codec", G_TYPE_UINT64, get(c.skipped), "pool-nearly-full", G_TYPE_UINT64,
      get(c.poolFull), "queue-level", G_TYPE_UINT, static_cast<guint>(impl->queue.size()), nullptr);
}

// The session's GetStreamStats, every field by its kebab-case name; zeros without a session.
// Takes stateMutex: it waits for a state change in progress, never for a frame.
GstStructure* StreamStats(Impl* impl) {
  // Zeroed first, so that without a session each published number is 0.
  KavrelStreamStats stats{};
  stats.size = sizeof stats;
  {
    // The lock keeps the session in place during the call. Its scope ends before the structure is
    // built, which works from the local copy and need not hold up the streaming thread.
    MutexLock lock(impl->stateMutex);
    // The session is tested first, so there is no call without one. An answer of 0 or less
    // replaces the whole struct with zeros, so that nothing the failed call may have written is
    // published.
    if (impl->session && impl->session->GetStreamStats(&stats) <= 0) stats = KavrelStreamStats{};
  }
  // Ties a published name to a member of the stats struct. The member must be a std::uint64_t, or
  // the table does not compile; receiveState is published apart from the table, as a guint.
  struct Field {
    const char* name;
    std::uint64_t KavrelStreamStats::*member;
  };
  // A new count needs only one more line here. Applications look the fields up by these names, so
  // renaming one breaks its readers.
  static constexpr Field kFields[] = {
      {"packets-received", &KavrelStreamStats::packetsReceived},
      {"bytes-received", &KavrelStreamStats::bytesReceived},
      {"tcp-reads", &KavrelStreamStats::tcpReads},
      {"packets-assembled", &KavrelStreamStats::packetsAssembled},
      {"dropped-too-short", &KavrelStreamStats::droppedTooShort},
      {"dropped-shorter", &KavrelStreamStats::droppedShorter},
      {"dropped-longer", &KavrelStreamStats::droppedLonger},
      {"dropped-other-host", &KavrelStreamStats::droppedOtherHost},
      {"dropped-no-buffer", &KavrelStreamStats::droppedNoBuffer},
      {"dropped-too-large", &KavrelStreamStats::droppedTooLarge},
      {"dropped-frame-too-large", &KavrelStreamStats::droppedFrameTooLarge},
      {"dropped-index-outside", &KavrelStreamStats::droppedIndexOutside},
      {"dropped-duplicate", &KavrelStreamStats::droppedDuplicate},
      {"frames-started", &KavrelStreamStats::framesStarted},
      {"frames-handed-off", &KavrelStreamStats::framesHandedOff},
      {"frames-delivered", &KavrelStreamStats::framesDelivered},
      {"frames-gate-held", &KavrelStreamStats::framesGateHeld},
      {"frames-gate-dropped", &KavrelStreamStats::framesGateDropped},
      {"frames-evicted", &KavrelStreamStats::framesEvicted},
      {"frames-with-hole", &KavrelStreamStats::framesWithHole},
      {"frames-bad-lengths", &KavrelStreamStats::framesBadLengths},
      {"frames-dropped-stopped", &KavrelStreamStats::framesDroppedStopped},
      {"frames-pending", &KavrelStreamStats::framesPending},
      {"stream-packets", &KavrelStreamStats::streamPackets},
      {"stream-sequence-errors", &KavrelStreamStats::streamSequenceErrors},
      {"stream-parse-errors", &KavrelStreamStats::streamParseErrors},
      {"stream-markers", &KavrelStreamStats::streamMarkers},
      {"flow-events-1", &KavrelStreamStats::flowEvents1},
      {"flow-events-2", &KavrelStreamStats::flowEvents2},
      {"flow-events-3", &KavrelStreamStats::flowEvents3},
      {"recorded-frames", &KavrelStreamStats::recordedFrames},
      {"recorded-bytes", &KavrelStreamStats::recordedBytes},
      {"last-frame-unix-ms", &KavrelStreamStats::lastFrameUnixMs},
      {"ms-since-last-frame", &KavrelStreamStats::msSinceLastFrame},
      {"frames-before-key-frame", &KavrelStreamStats::framesBeforeKeyFrame},
  };
  GstStructure* s = gst_structure_new("application/x-kavrelsrc-stream-stats", "receive-state",
                                      G_TYPE_UINT, static_cast<guint>(stats.receiveState), nullptr);
  // Each entry's member pointer is applied to the copy: with tcpReads at 7, "tcp-reads" becomes
  // the guint64 7. Setting a name that is already there replaces its value, so a name used twice
  // in the table would silently lose the first count.
  for (const Field& field : kFields) {
    gst_structure_set(s, field.name, G_TYPE_UINT64, static_cast<guint64>(stats.*field.member),
                      nullptr);
  }
  return s;
}

// The read-only properties are answered before settingsMutex is taken. StreamStats locks
// stateMutex, so this order keeps the two mutexes from being nested here.
void GetProperty(GObject* object, guint id, GValue* value, GParamSpec* pspec) {
  Impl* impl = ImplOf(object);
  if (id == PROP_STREAM_STATS) {
    // The GValue takes over the new structure and frees it later; g_value_set_boxed would copy it
    // and leave this one to be freed here.
    g_value_take_boxed(value, StreamStats(impl));
    return;
  }
  if (id == PROP_STATS) {
    g_value_take_boxed(value, Stats(impl));
    return;
  }
  if (id == PROP_IS_LIVE) {
    // Asks the base class for the mode in force rather than deriving it from settings.playback,
    // which may already hold the choice for the next session.
    g_value_set_boolean(value, gst_base_src_is_live(GST_BASE_SRC(object)));
    return;
  }
  MutexLock lock(impl->settingsMutex);
  switch (id) {
    case PROP_SERVER:
      // g_value_set_string copies the text while the lock is held, so a later set cannot pull the
      // string away from the reader.
      g_value_set_string(value, impl->settings.server.c_str());
      break;
    case PROP_PORT:
      g_value_set_uint(value, impl->settings.port);
      break;
    case PROP_TRANSPORT:
      g_value_set_enum(value, impl->settings.transport);
      break;
    case PROP_LOCAL_PORT:
      g_value_set_uint(value, impl->settings.localPort);
      break;
    case PROP_REQUEST:
      g_value_set_string(value, impl->settings.request.c_str());
      break;
    case PROP_REQUEST_VALUE:
      g_value_set_uint(value, impl->settings.requestValue);
      break;
    case PROP_PROTOCOL_VERSION:
      g_value_set_int(value, impl->settings.protocolVersion);
      break;
    case PROP_SLOT_COUNT:
      g_value_set_int(value, impl->settings.slotCount);
      break;
    case PROP_SLOT_SIZE:
      g_value_set_int(value, impl->settings.slotSize);
      break;
    case PROP_RECORD_LOCATION:
      // An empty location reads back as NULL, which is also the default in the property's spec,
      // while server and request read back as an empty string.
      g_value_set_string(value, impl->settings.recordLocation.empty()
                                    ? nullptr
                                    : impl->settings.recordLocation.c_str());
      break;
    case PROP_PLAYBACK:
      g_value_set_boolean(value, impl->settings.playback ? TRUE : FALSE);
      break;
    case PROP_TIMEOUT:
      g_value_set_uint(value, impl->settings.timeoutMs);
      break;
    case PROP_LATENCY:
      g_value_set_uint(value, impl->settings.latencyMs);
      break;
    case PROP_QUEUE_SIZE:
      g_value_set_uint(value, impl->settings.queueSize);
      break;
    case PROP_RECONNECT:
      g_value_set_boolean(value, impl->settings.reconnect ? TRUE : FALSE);
      break;
    default:
      if (GetAudioProperty(impl, id, value)) break;
      G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
      break;
  }
}

// The frame slots SetFrameBuffer takes: beyond these it answers false, so the properties refuse
// such values at once rather than at READY. 0 (kUnsetSlots) leaves the library's default.
constexpr gint kMaxSlotCount = 64;
// This is 16777216 bytes. GObject turns down a value outside the range with a warning and leaves
// the setting as it was, so a slot-count of 65 never reaches SetProperty. Each property is checked
// alone: 64 slots of the largest size, 1 GiB together, pass both ranges. The descriptions in
// InstallProperties spell these limits out and must change with them.
constexpr gint kMaxSlotSize = 16 * 1024 * 1024;

// Properties that only take effect when the session is built (at READY).
constexpr GParamFlags kSetting =
    static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);

}  // namespace

void InstallProperties(GObjectClass* object) {
  // Both handlers must be in place before the first install: GObject refuses a writable property
  // on a class without set_property, and a readable one without get_property.
  object->set_property = SetProperty;
  object->get_property = GetProperty;

  // The defaults come from a default-built Settings, so the specs and a fresh element's settings
  // agree. The specs copy default strings, so this local may go away; names and descriptions are
  // not copied (G_PARAM_STATIC_STRINGS) and must stay literals.
  const Settings d;
  g_object_class_install_property(
      object, PROP_SERVER,
      g_param_spec_string("server", "Server",
                          "The media server: a dotted IPv4 address or a host name (looked up, "
                          "IPv4)",
                          d.server.c_str(), kSetting));
  g_object_class_install_property(
      object, PROP_PORT,
      g_param_spec_uint("port", "Port", "The media server's port (required)", 0, 65535, d.port,
                        kSetting));
  // The default must be one of the enum type's registered values, or GObject does not create the
  // spec.
  g_object_class_install_property(
      object, PROP_TRANSPORT,
      g_param_spec_enum("transport", "Transport", "How the stream travels",
                        GST_TYPE_KAVREL_TRANSPORT, d.transport, kSetting));
  g_object_class_install_property(
      object, PROP_LOCAL_PORT,
      g_param_spec_uint("local-port", "Local port",
                        "The local UDP port to receive on; 0 lets the system pick", 0, 65535,
                        d.localPort, kSetting));
  g_object_class_install_property(
      object, PROP_REQUEST,
      g_param_spec_string("request", "Request", "The text of the media request", d.request.c_str(),
                          kSetting));
  g_object_class_install_property(
      object, PROP_REQUEST_VALUE,
      g_param_spec_uint("request-value", "Request value", "The number sent with the request", 0,
                        G_MAXUINT32, d.requestValue, kSetting));
  g_object_class_install_property(
      object, PROP_PROTOCOL_VERSION,
      g_param_spec_int("protocol-version", "Protocol version", "The NSS protocol version",
                       G_MININT32, G_MAXINT32, d.protocolVersion, kSetting));
  g_object_class_install_property(
      object, PROP_SLOT_COUNT,
      g_param_spec_int("slot-count", "Slot count",
                       "Frame slots for the packet transports, 1 to 64 (with slot-size; 0: the "
                       "library's default)",
                       kUnsetSlots, kMaxSlotCount, d.slotCount, kSetting));
  g_object_class_install_property(
      object, PROP_SLOT_SIZE,
      g_param_spec_int("slot-size", "Slot size",
                       "Bytes per frame slot, 1 to 16777216 (with slot-count; 0: the library's "
                       "default)",
                       kUnsetSlots, kMaxSlotSize, d.slotSize, kSetting));
  // While this is empty, StartRecord returns before it starts a thread.
  g_object_class_install_property(
      object, PROP_RECORD_LOCATION,
      g_param_spec_string("record-location", "Record location",
                          "Record the stream into this .avo file while it plays", nullptr,
                          kSetting));
  // Playback overrides reconnect: Create only reconnects when playback is off.
  g_object_class_install_property(
      object, PROP_PLAYBACK,
      g_param_spec_boolean("playback", "Playback",
                           "A recorded stream played back: not live, prerolls, pauses the "
                           "stream in PAUSED and loses no frame",
                           d.playback, kSetting));
  // With 0, Create still wakes once an hour but never treats the silence as an end. Otherwise the
  // time runs from the latest frame or the start of the current wait, whichever is later. With
  // reconnect in force, a silence this long reopens the stream instead of ending it.
  g_object_class_install_property(
      object, PROP_TIMEOUT,
      g_param_spec_uint("timeout", "Timeout",
                        "Milliseconds without a frame after which the stream counts as ended "
                        "(end of stream; an error when nothing came at all); 0: never",
                        0, G_MAXUINT32, d.timeoutMs, kSetting));
  g_object_class_install_property(
      object, PROP_LATENCY,
      g_param_spec_uint("latency", "Latency",
                        "Milliseconds of network jitter a live stream's timestamps allow for", 0,
                        60000, d.latencyMs, kSetting));
  // At least 1, so that the queue can hold a frame. In playback a full queue makes the library's
  // callback wait instead of dropping.
  g_object_class_install_property(
      object, PROP_QUEUE_SIZE,
      g_param_spec_uint("queue-size", "Queue size",
                        "Frames held between the library and the pipeline; a live stream drops "
                        "the oldest when full",
                        1, 4096, d.queueSize, kSetting));
  // With a timeout of 0 silence never triggers this, only a receive state that says the stream was
  // closed or failed. Create sets the delay back to its first value once a video buffer goes out;
  // frames with audio alone do not.
  g_object_class_install_property(
      object, PROP_RECONNECT,
      g_param_spec_boolean("reconnect", "Reconnect",
                           "A live stream the server closed or reset, or that was silent for "
                           "the timeout, is opened again: after 1 s, then twice as long each "
                           "time up to 30 s, each attempt posted as a warning and a "
                           "kavrelsrc-reconnect element message",
                           d.reconnect, kSetting));
  // Not writable, so GObject turns a set away before SetProperty, which therefore has no case for
  // it; the same goes for stream-stats and is-live.
  g_object_class_install_property(
      object, PROP_STATS,
      g_param_spec_boxed("stats", "Statistics",
                         "Frames received, pushed, dropped (queue full or not playing), "
                         "malformed, before the codec was known",
                         GST_TYPE_STRUCTURE,
                         static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      object, PROP_STREAM_STATS,
      g_param_spec_boxed("stream-stats", "Stream statistics",
                         "The library's statistics of the current session (GetStreamStats): "
                         "receive-state, then every count by its kebab-case name (packets-"
                         "received, frames-delivered, ...); zeros without a session",
                         GST_TYPE_STRUCTURE,
                         static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));

  // The TRUE here is only the spec's stated default; what a reader gets comes from the base class
  // in GetProperty.
  g_object_class_install_property(
      object, PROP_IS_LIVE,
      g_param_spec_boolean("is-live", "Is live",
                           "Whether the element acts as a live source: true unless playback is "
                           "set (decided at READY)",
                           TRUE,
                           static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  // These also rely on the handlers set above, which pass the audio ids on from their default
  // cases.
  InstallAudioProperties(object);
}

}  // namespace kavrel::gstsrc
