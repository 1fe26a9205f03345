// gst/KavrelSrc.cpp - see KavrelSrc.h. The element's type and its lifecycle: the state
// changes, building, starting and tearing down the session, unlocking the streaming thread, and
// the latency query. The other parts are listed in SrcState.h.
#include "KavrelSrc.h"

#include "SrcState.h"

GST_DEBUG_CATEGORY(kavrelsrc_debug);
#define GST_CAT_DEFAULT kavrelsrc_debug

G_DEFINE_TYPE(GstKavrelSrc, gst_kavrel_src, GST_TYPE_PUSH_SRC)

namespace kavrel::gstsrc {

namespace {

constexpr std::uint32_t kPrefixedTransportMode = 3;

// Builds the session from the settings: InitModel, the callbacks, the protocol version, the
// frame slots, InitNetwork. Posts an error and answers false when a call fails.
bool BuildSession(GstKavrelSrc* src, Impl* impl) KAVREL_REQUIRES(impl->stateMutex) {
  if (impl->session) return true;
  {
    MutexLock lock(impl->settingsMutex);
    impl->active = impl->settings;
  }
  const Settings s = impl->active;  // a copy: the calls below may post messages
  if (s.server.empty() || s.port == 0) {
    GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS, ("No media server given"),
                      ("set the properties server and port (port is %u)", s.port));
    return false;
  }
  impl->queue.Reset();
  impl->queue.SetCapacity(s.queueSize);
  impl->playback.store(s.playback);
  impl->accepting.store(false);
  impl->lastArrivalNs.store(0);
  impl->parseFailed.store(false);
  impl->recording.store(false);
  impl->recordFailed.store(false);
  impl->stream = StreamState{};
  impl->stream.droppedSeen = impl->queue.dropped();
  impl->started = false;

  auto session = std::make_unique<Kavrel>();
  if (!session->InitModel(false, 0, 0)) {
    GST_ELEMENT_ERROR(src, RESOURCE, FAILED, ("Could not build a Kavrel session"),
                      ("InitModel failed"));
    return false;
  }
  session->SetCallBack(OnFrame, impl);
  // The element's own bounded queue takes every frame without blocking: the receive thread
  // delivers into it itself.
  session->SetDeliveryOnReceiveThread(true);
  session->SetNssProtocolVersion(s.protocolVersion);
  if (s.slotCount != kUnsetSlots || s.slotSize != kUnsetSlots) {
    if (!session->SetFrameBuffer(s.slotCount, s.slotSize)) {
      GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS, ("The frame slots were refused"),
                        ("SetFrameBuffer(%d, %d) failed: both must be given and in range",
                         s.slotCount, s.slotSize));
      return false;
    }
  }
  const bool tcpStream = s.transport == kTcp;
  const std::uint32_t mode = s.transport == kPrefixed ? kPrefixedTransportMode : 0;
  if (!session->InitNetwork(s.server.c_str(), s.port, s.localPort, tcpStream ? 1 : 0, mode, 0)) {
    GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ,
                      ("Could not prepare the connection to %s:%u", s.server.c_str(), s.port),
                      ("InitNetwork failed"));
    return false;
  }
  session->SetTCPRecordCB(0, reinterpret_cast<void*>(&OnFlow), impl);
  impl->session = std::move(session);
  GST_DEBUG_OBJECT(src, "session built for %s:%u", s.server.c_str(), s.port);
  return true;
}

// Sends the media request and starts the session.
bool StartSession(GstKavrelSrc* src, Impl* impl) KAVREL_REQUIRES(impl->stateMutex) {
  if (!impl->session && !BuildSession(src, impl)) return false;
  if (impl->started) return true;
  const Settings s = impl->active;  // a copy: the calls below may post messages
  impl->accepting.store(!s.playback);
  const bool requested = impl->session->RemoteMediaRequery(
      s.request.c_str(), static_cast<std::uint32_t>(s.request.size()), s.requestValue);
  // Over TCP an unreachable server fails both; Start's failure says it best.
  if (!impl->session->Start()) {
    GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ,
                      ("Could not connect to %s:%u", s.server.c_str(), s.port),
                      ("Start failed: nobody serves that port, or the connection was refused"));
    return false;
  }
  if (!requested) {
    GST_ELEMENT_ERROR(src, RESOURCE, WRITE,
                      ("Could not send the media request to %s:%u", s.server.c_str(), s.port),
                      ("RemoteMediaRequery failed"));
    return false;
  }
  impl->started = true;
  return true;
}

// Stops and destroys the session (joining the library's threads), then forgets the stream.
void TearDown(GstKavrelSrc* src, Impl* impl) KAVREL_REQUIRES(impl->stateMutex) {
  impl->accepting.store(false);
  // Lets an assembly thread that waits in the queue go before its thread is joined.
  impl->queue.SetFlushing(true);
  if (impl->session) {
    EndRecord(impl);
    impl->session->Stop();
    impl->session.reset();
  }
  impl->started = false;
  impl->queue.Reset();
  RemoveAudioPad(src, impl);
  impl->stream = StreamState{};
}

gboolean Start(GstBaseSrc* base) {
  GstKavrelSrc* src = GST_KAVREL_SRC(base);
  Impl* impl = src->impl;
  MutexLock lock(impl->stateMutex);
  if (!BuildSession(src, impl)) return FALSE;
  if (impl->active.playback) {
    // A recorded stream prerolls: it flows from PAUSED, held after one frame until PLAYING.
    impl->queue.SetHeld(true);
    return StartSession(src, impl) ? TRUE : FALSE;
  }
  return TRUE;
}

gboolean Stop(GstBaseSrc* base) {
  GstKavrelSrc* src = GST_KAVREL_SRC(base);
  Impl* impl = src->impl;
  MutexLock lock(impl->stateMutex);
  TearDown(src, impl);
  return TRUE;
}

gboolean Unlock(GstBaseSrc* base) {
  ImplOf(base)->queue.SetFlushing(true);
  return TRUE;
}

gboolean UnlockStop(GstBaseSrc* base) {
  ImplOf(base)->queue.SetFlushing(false);
  return TRUE;
}

// The caps come from the stream's first frames, set in Create.
gboolean Negotiate(GstBaseSrc*) { return TRUE; }

gboolean IsSeekable(GstBaseSrc*) { return FALSE; }

gboolean Query(GstBaseSrc* base, GstQuery* query) {
  if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
    Impl* impl = ImplOf(base);
    guint latencyMs;
    bool playback;
    {
      MutexLock lock(impl->settingsMutex);
      latencyMs = impl->settings.latencyMs;
      playback = impl->settings.playback;
    }
    // Frames follow the stream's clock from the first one's arrival: network and encoder
    // jitter up to the latency is absorbed downstream.
    gst_query_set_latency(query, playback ? FALSE : TRUE,
                          playback ? 0 : static_cast<GstClockTime>(latencyMs) * GST_MSECOND,
                          GST_CLOCK_TIME_NONE);
    return TRUE;
  }
  return GST_BASE_SRC_CLASS(gst_kavrel_src_parent_class)->query(base, query);
}

GstStateChangeReturn ChangeState(GstElement* element, GstStateChange transition) {
  GstKavrelSrc* src = GST_KAVREL_SRC(element);
  Impl* impl = src->impl;
  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY: {
      bool playback;
      {
        MutexLock lock(impl->settingsMutex);
        playback = impl->settings.playback;
      }
      gst_base_src_set_live(GST_BASE_SRC(src), playback ? FALSE : TRUE);
      MutexLock lock(impl->stateMutex);
      if (!BuildSession(src, impl)) return GST_STATE_CHANGE_FAILURE;
      break;
    }
    case GST_STATE_CHANGE_PAUSED_TO_PLAYING: {
      MutexLock lock(impl->stateMutex);
      if (!StartSession(src, impl)) return GST_STATE_CHANGE_FAILURE;
      impl->accepting.store(true);
      impl->queue.SetHeld(false);
      break;
    }
    default:
      break;
  }
  const GstStateChangeReturn result =
      GST_ELEMENT_CLASS(gst_kavrel_src_parent_class)->change_state(element, transition);
  if (result == GST_STATE_CHANGE_FAILURE) return result;
  switch (transition) {
    case GST_STATE_CHANGE_PLAYING_TO_PAUSED:
      impl->accepting.store(false);
      impl->queue.SetHeld(true);
      break;
    case GST_STATE_CHANGE_READY_TO_NULL: {
      MutexLock lock(impl->stateMutex);
      TearDown(src, impl);
      break;
    }
    default:
      break;
  }
  return result;
}

void Finalize(GObject* object) {
  GstKavrelSrc* src = GST_KAVREL_SRC(object);
  Impl* impl = src->impl;
  {
    MutexLock lock(impl->stateMutex);
    TearDown(src, impl);
  }
  delete src->impl;
  src->impl = nullptr;
  G_OBJECT_CLASS(gst_kavrel_src_parent_class)->finalize(object);
}

}  // namespace

}  // namespace kavrel::gstsrc

GType gst_kavrel_transport_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {
      {kavrel::gstsrc::kUdp, "UDP datagrams", "udp"},
      {kavrel::gstsrc::kTcp, "TCP byte stream", "tcp"},
      {kavrel::gstsrc::kPrefixed, "Length-prefixed TCP", "prefixed"},
      {0, nullptr, nullptr},
  };
  if (g_once_init_enter(&type)) {
    GType registered = g_enum_register_static("GstKavrelTransport", values);
    g_once_init_leave(&type, registered);
  }
  return type;
}

static void gst_kavrel_src_class_init(GstKavrelSrcClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  GstElementClass* element = GST_ELEMENT_CLASS(klass);
  GstBaseSrcClass* base = GST_BASE_SRC_CLASS(klass);
  GstPushSrcClass* push = GST_PUSH_SRC_CLASS(klass);

  object->finalize = kavrel::gstsrc::Finalize;
  kavrel::gstsrc::InstallProperties(object);

  gst_element_class_add_static_pad_template(element, &kavrel::gstsrc::videoTemplate);
  gst_element_class_add_static_pad_template(element, &kavrel::gstsrc::audioTemplate);
  gst_element_class_set_static_metadata(
      element, "Kavrel source", "Source/Network",
      "Receives a stream from an NSS media server through the Kavrel library", "Kavrel developers");
  element->change_state = kavrel::gstsrc::ChangeState;

  base->start = kavrel::gstsrc::Start;
  base->stop = kavrel::gstsrc::Stop;
  base->unlock = kavrel::gstsrc::Unlock;
  base->unlock_stop = kavrel::gstsrc::UnlockStop;
  base->negotiate = kavrel::gstsrc::Negotiate;
  base->is_seekable = kavrel::gstsrc::IsSeekable;
  base->query = kavrel::gstsrc::Query;
  push->create = kavrel::gstsrc::Create;

  gst_type_mark_as_plugin_api(GST_TYPE_KAVREL_TRANSPORT, static_cast<GstPluginAPIFlags>(0));
  GST_DEBUG_CATEGORY_INIT(kavrelsrc_debug, "kavrelsrc", 0, "Kavrel source");
}

static void gst_kavrel_src_init(GstKavrelSrc* src) {
  src->impl = new kavrel::gstsrc::Impl();
  gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_TIME);
  gst_base_src_set_live(GST_BASE_SRC(src), TRUE);
}

gboolean gst_kavrel_src_register(GstPlugin* plugin) {
  return gst_element_register(plugin, "kavrelsrc", GST_RANK_NONE, GST_TYPE_KAVREL_SRC);
}
