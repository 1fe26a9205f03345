// gst/KavrelSrc.cpp - see KavrelSrc.h. The element's type and its lifecycle: the state
// changes, building, starting and tearing down the session, unlocking the streaming thread, and
// the latency query. The other parts are listed in SrcState.h.
#include "KavrelSrc.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "SrcState.h"

GST_DEBUG_CATEGORY(kavrelsrc_debug);
#define GST_CAT_DEFAULT kavrelsrc_debug

static void gst_kavrel_src_uri_handler_init(gpointer iface, gpointer data);

G_DEFINE_TYPE_WITH_CODE(GstKavrelSrc, gst_kavrel_src, GST_TYPE_PUSH_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_URI_HANDLER,
                                              gst_kavrel_src_uri_handler_init))

namespace kavrel::gstsrc {

namespace {

constexpr std::uint32_t kPrefixedTransportMode = 3;

// Whether a failing call posts its error: the first session does; a reconnect attempt, whose
// failure is only a reason to try again, does not.
enum class Report { kErrors, kQuiet };

// The dotted IPv4 quad of the server property: a quad as it is, a host name looked up
// (getaddrinfo, IPv4 only), since the library takes quads only. False when there is none.
bool ResolveServer(const std::string& host, std::string* dotted, std::string* why) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  const int result = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (result != 0 || found == nullptr) {
    *why = gai_strerror(result);
    return false;
  }
  sockaddr_in address;
  std::memcpy(&address, found->ai_addr, sizeof address);
  freeaddrinfo(found);
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  *dotted = text;
  return true;
}

// A session built from s: InitModel, the callbacks, the protocol version, the frame slots,
// InitNetwork. Null when a call fails (posted as an error unless report is kQuiet).
std::unique_ptr<Kavrel> MakeSession(GstKavrelSrc* src, Impl* impl, const Settings& s,
                                    Report report) {
  const bool post = report == Report::kErrors;
  std::string address, why;
  if (!ResolveServer(s.server, &address, &why)) {
    if (post) {
      GST_ELEMENT_ERROR(src, RESOURCE, NOT_FOUND, ("No IPv4 address for %s", s.server.c_str()),
                        ("getaddrinfo: %s", why.c_str()));
    }
    return nullptr;
  }
  auto session = std::make_unique<Kavrel>();
  if (!session->InitModel(false, 0, 0)) {
    if (post) {
      GST_ELEMENT_ERROR(src, RESOURCE, FAILED, ("Could not build a Kavrel session"),
                        ("InitModel failed"));
    }
    return nullptr;
  }
  session->SetCallBack(OnFrame, impl);
  // The element's own bounded queue takes every frame without blocking: the receive thread
  // delivers into it itself.
  session->SetDeliveryOnReceiveThread(true);
  session->SetNssProtocolVersion(s.protocolVersion);
  if (s.slotCount != kUnsetSlots || s.slotSize != kUnsetSlots) {
    if (!session->SetFrameBuffer(s.slotCount, s.slotSize)) {
      if (post) {
        GST_ELEMENT_ERROR(src, RESOURCE, SETTINGS, ("The frame slots were refused"),
                          ("SetFrameBuffer(%d, %d) failed: both must be given and in range",
                           s.slotCount, s.slotSize));
      }
      return nullptr;
    }
  }
  const bool tcpStream = s.transport == kTcp;
  const std::uint32_t mode = s.transport == kPrefixed ? kPrefixedTransportMode : 0;
  if (!session->InitNetwork(address.c_str(), s.port, s.localPort, tcpStream ? 1 : 0, mode, 0)) {
    if (post) {
      GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ,
                        ("Could not prepare the connection to %s:%u", s.server.c_str(), s.port),
                        ("InitNetwork failed"));
    }
    return nullptr;
  }
  session->SetTCPRecordCB(0, reinterpret_cast<void*>(&OnFlow), impl);
  return session;
}

// Builds the session from the settings (MakeSession) with a fresh stream state. Posts an error
// and answers false when a call fails.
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
  impl->reconnectDelay = kFirstReconnectDelay;

  impl->session = MakeSession(src, impl, s, Report::kErrors);
  if (!impl->session) return false;
  GST_DEBUG_OBJECT(src, "session built for %s:%u", s.server.c_str(), s.port);
  return true;
}

// Sends the media request and starts the session.
bool StartSession(GstKavrelSrc* src, Impl* impl, Report report = Report::kErrors)
    KAVREL_REQUIRES(impl->stateMutex) {
  if (!impl->session && !BuildSession(src, impl)) return false;
  if (impl->started) return true;
  const Settings s = impl->active;  // a copy: the calls below may post messages
  const bool post = report == Report::kErrors;
  impl->accepting.store(!s.playback);
  const bool requested = impl->session->RemoteMediaRequery(
      s.request.c_str(), static_cast<std::uint32_t>(s.request.size()), s.requestValue);
  // Over TCP an unreachable server fails both; Start's failure says it best.
  if (!impl->session->Start()) {
    if (post) {
      GST_ELEMENT_ERROR(src, RESOURCE, OPEN_READ,
                        ("Could not connect to %s:%u", s.server.c_str(), s.port),
                        ("Start failed: nobody serves that port, or the connection was refused"));
    }
    return false;
  }
  if (!requested) {
    if (post) {
      GST_ELEMENT_ERROR(src, RESOURCE, WRITE,
                        ("Could not send the media request to %s:%u", s.server.c_str(), s.port),
                        ("RemoteMediaRequery failed"));
    }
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

// The URI scheme: kavrel://HOST:PORT?transport=udp|tcp|prefixed|rp (transport may be left out:
// udp). HOST and PORT set the properties server and port.
constexpr char kUriScheme[] = "kavrel";
constexpr char kUriTransport[] = "transport";

GstURIType UriType(GType) { return GST_URI_SRC; }

const gchar* const* UriProtocols(GType) {
  static const gchar* const protocols[] = {kUriScheme, nullptr};
  return protocols;
}

gchar* GetUri(GstURIHandler* handler) {
  gchar* server = nullptr;
  guint port = 0;
  gint transport = kUdp;
  g_object_get(handler, "server", &server, "port", &port, "transport", &transport, nullptr);
  GEnumClass* transports = static_cast<GEnumClass*>(g_type_class_ref(GST_TYPE_KAVREL_TRANSPORT));
  const GEnumValue* value = g_enum_get_value(transports, transport);
  gchar* uri = g_strdup_printf("%s://%s:%u?%s=%s", kUriScheme, server != nullptr ? server : "",
                               port, kUriTransport, value != nullptr ? value->value_nick : "udp");
  g_type_class_unref(transports);
  g_free(server);
  return uri;
}

gboolean SetUri(GstURIHandler* handler, const gchar* text, GError** error) {
  GstElement* element = GST_ELEMENT(handler);
  if (GST_STATE(element) > GST_STATE_READY) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE,
                "the URI can only be changed in the NULL or READY state");
    return FALSE;
  }
  GstUri* uri = gst_uri_from_string(text);
  const char* why = nullptr;
  gint transport = kUdp;
  if (uri == nullptr || g_strcmp0(gst_uri_get_scheme(uri), kUriScheme) != 0) {
    why = "not a kavrel:// URI";
  } else if (gst_uri_get_host(uri) == nullptr || *gst_uri_get_host(uri) == '\0') {
    why = "no host: expected kavrel://HOST:PORT";
  } else if (gst_uri_get_port(uri) == GST_URI_NO_PORT || gst_uri_get_port(uri) == 0 ||
             gst_uri_get_port(uri) > 65535) {
    why = "no port from 1 to 65535: expected kavrel://HOST:PORT";
  } else {
    GList* keys = gst_uri_get_query_keys(uri);
    for (GList* key = keys; key != nullptr && why == nullptr; key = key->next) {
      if (g_strcmp0(static_cast<const gchar*>(key->data), kUriTransport) != 0) {
        why = "unknown query key: only transport=udp|tcp|prefixed|rp is taken";
      }
    }
    g_list_free(keys);
    const gchar* name = gst_uri_get_query_value(uri, kUriTransport);
    if (why == nullptr && name != nullptr) {
      GEnumClass* transports =
          static_cast<GEnumClass*>(g_type_class_ref(GST_TYPE_KAVREL_TRANSPORT));
      const GEnumValue* value = g_enum_get_value_by_nick(transports, name);
      if (value != nullptr) {
        transport = value->value;
      } else {
        why = "unknown transport: udp, tcp, prefixed or rp";
      }
      g_type_class_unref(transports);
    }
  }
  if (why != nullptr) {
    g_set_error(error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI, "%s: %s", text, why);
    if (uri != nullptr) gst_uri_unref(uri);
    return FALSE;
  }
  g_object_set(handler, "server", gst_uri_get_host(uri), "port", gst_uri_get_port(uri), "transport",
               transport, nullptr);
  gst_uri_unref(uri);
  return TRUE;
}

}  // namespace

std::uint32_t ReceiveState(Impl* impl) {
  if (!impl->session) return 0;
  KavrelStreamStats stats{};
  stats.size = sizeof stats;
  return impl->session->GetStreamStats(&stats) > 0 ? stats.receiveState : 0;
}

bool Reconnect(GstKavrelSrc* src, Impl* impl, const char* why) {
  // The old session goes first: nothing of it reaches the queue while the attempts wait.
  impl->accepting.store(false);
  if (impl->session) {
    EndRecord(impl);
    impl->session->Stop();
    impl->session.reset();
  }
  impl->started = false;
  const Settings s = impl->active;
  for (int attempt = 1;; ++attempt) {
    const std::chrono::seconds delay = impl->reconnectDelay;
    impl->reconnectDelay = std::min(delay * 2, kMostReconnectDelay);
    GST_ELEMENT_WARNING(src, RESOURCE, READ,
                        ("Reconnecting to %s:%u, attempt %d in %lld s", s.server.c_str(), s.port,
                         attempt, static_cast<long long>(delay.count())),
                        ("%s", why));
    gst_element_post_message(
        GST_ELEMENT(src),
        gst_message_new_element(
            GST_OBJECT(src),
            gst_structure_new("kavrelsrc-reconnect", "reason", G_TYPE_STRING, why, "attempt",
                              G_TYPE_INT, attempt, "delay-ms", G_TYPE_UINT64,
                              static_cast<guint64>(delay.count()) * 1000, nullptr)));
    // The wait is a pop on the queue, so that the source's unlock ends it; a frame of the old
    // session still queued is let go.
    using Pop = FrameQueue<QueuedFrame>::PopResult;
    const Clock::time_point due = Clock::now() + delay;
    Pop result = Pop::kItem;
    impl->stateMutex.Unlock();
    while (result == Pop::kItem) {
      QueuedFrame stale;
      result = impl->queue.Pop(&stale, due);
    }
    impl->stateMutex.Lock();
    if (result != Pop::kTimedOut) return false;
    impl->session = MakeSession(src, impl, s, Report::kQuiet);
    if (impl->session && StartSession(src, impl, Report::kQuiet)) {
      impl->accepting.store(true);
      impl->stream.discont = true;
      GST_INFO_OBJECT(src, "reconnected to %s:%u (attempt %d)", s.server.c_str(), s.port, attempt);
      return true;
    }
    if (impl->session) impl->session->Stop();
    impl->session.reset();
  }
}

}  // namespace kavrel::gstsrc

GType gst_kavrel_transport_get_type(void) {
  static GType type = 0;
  static const GEnumValue values[] = {
      {kavrel::gstsrc::kUdp, "UDP datagrams", "udp"},
      {kavrel::gstsrc::kTcp, "TCP byte stream", "tcp"},
      {kavrel::gstsrc::kPrefixed, "Length-prefixed TCP", "prefixed"},
      // The short name kavrel-cli and nss-server have long taken; read back as "prefixed".
      {kavrel::gstsrc::kPrefixed, "Length-prefixed TCP (rp, the same as prefixed)", "rp"},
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
  gst_type_mark_as_plugin_api(GST_TYPE_KAVREL_AUDIO_CODING, static_cast<GstPluginAPIFlags>(0));
  GST_DEBUG_CATEGORY_INIT(kavrelsrc_debug, "kavrelsrc", 0, "Kavrel source");
}

static void gst_kavrel_src_uri_handler_init(gpointer iface, gpointer) {
  auto* handler = static_cast<GstURIHandlerInterface*>(iface);
  handler->get_type = kavrel::gstsrc::UriType;
  handler->get_protocols = kavrel::gstsrc::UriProtocols;
  handler->get_uri = kavrel::gstsrc::GetUri;
  handler->set_uri = kavrel::gstsrc::SetUri;
}

static void gst_kavrel_src_init(GstKavrelSrc* src) {
  src->impl = new kavrel::gstsrc::Impl();
  gst_base_src_set_format(GST_BASE_SRC(src), GST_FORMAT_TIME);
  gst_base_src_set_live(GST_BASE_SRC(src), TRUE);
}

gboolean gst_kavrel_src_register(GstPlugin* plugin) {
  return gst_element_register(plugin, "kavrelsrc", GST_RANK_NONE, GST_TYPE_KAVREL_SRC);
}
