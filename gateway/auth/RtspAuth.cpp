// gateway/auth/RtspAuth.cpp - a GstRTSPAuth whose authenticate step asks the CredentialStore.
//
// The authenticate vfunc is replaced: GstRTSPAuth's own check vfunc calls it when a request has
// no token yet, answers 401 when it fails or leaves no token, and then compares the token's
// media factory role with the factory's permissions. The check vfunc is wrapped too: the URL
// check, which the client makes for every request before it handles it, authenticates each
// request but OPTIONS (GstRTSPAuth's own asks for none). A request without valid credentials is
// so answered 401 at once, whatever its path, before the service's pre-describe hook waits for a
// camera: an unknown path, a camera that is down and one that streams all answer alike, and such
// a request never holds a client thread. The token set on the context is borrowed (as the default
// implementation does with its own tokens): this object owns it and outlives every request that
// refers to it.
#include "auth/RtspAuth.h"

#include <atomic>
#include <new>
#include <string>

namespace kavrel::gateway {

namespace {

std::atomic<std::uint64_t> refusals{0};

}  // namespace

struct KavrelRtspAuth {
  GstRTSPAuth parent;
  // Constructed in place by the instance init, destroyed by finalize.
  std::shared_ptr<const CredentialStore> store;
  GstRTSPToken* viewerToken;
};

struct KavrelRtspAuthClass {
  GstRTSPAuthClass parent_class;
};

G_DEFINE_TYPE(KavrelRtspAuth, kavrel_rtsp_auth, GST_TYPE_RTSP_AUTH)

namespace {

KavrelRtspAuth* Cast(GstRTSPAuth* auth) { return reinterpret_cast<KavrelRtspAuth*>(auth); }

gboolean Authenticate(GstRTSPAuth* auth, GstRTSPContext* ctx) {
  KavrelRtspAuth* self = Cast(auth);
  if (self->store == nullptr || self->store->Empty()) {
    ctx->token = self->viewerToken;
    return TRUE;
  }
  gchar* value = nullptr;
  if (ctx->request == nullptr ||
      gst_rtsp_message_get_header(ctx->request, GST_RTSP_HDR_AUTHORIZATION, &value, 0) !=
          GST_RTSP_OK ||
      value == nullptr) {
    // No credentials: the 401 that follows is the challenge a client expects first.
    return FALSE;
  }
  std::string user;
  if (self->store->CheckBasic(value, &user)) {
    ctx->token = self->viewerToken;
    return TRUE;
  }
  refusals.fetch_add(1, std::memory_order_relaxed);
  const char* peer = ctx->conn != nullptr ? gst_rtsp_connection_get_ip(ctx->conn) : nullptr;
  gchar* shownUser = g_strescape(user.empty() ? "(unreadable)" : user.c_str(), nullptr);
  g_message("RTSP: refused credentials of user \"%s\" from %s", shownUser,
            peer != nullptr ? peer : "an unknown peer");
  g_free(shownUser);
  return FALSE;
}

// Answers 401 with the auth's challenge, as GstRTSPAuth's own refusals do.
void SendUnauthorized(GstRTSPAuth* auth, GstRTSPContext* ctx) {
  gst_rtsp_message_init_response(ctx->response, GST_RTSP_STS_UNAUTHORIZED,
                                 gst_rtsp_status_as_text(GST_RTSP_STS_UNAUTHORIZED), ctx->request);
  GstRTSPAuthClass* klass = GST_RTSP_AUTH_GET_CLASS(auth);
  if (klass->generate_authenticate_header != nullptr) {
    klass->generate_authenticate_header(auth, ctx);
  }
  gst_rtsp_client_send_message(ctx->client, ctx->session, ctx->response);
}

gboolean Check(GstRTSPAuth* auth, GstRTSPContext* ctx, const gchar* check) {
  if (g_str_equal(check, GST_RTSP_AUTH_CHECK_URL) && ctx->method != GST_RTSP_OPTIONS &&
      ctx->token == nullptr) {
    // The client takes a false URL check as answered: the 401 goes from here.
    if (!Authenticate(auth, ctx) || ctx->token == nullptr) {
      SendUnauthorized(auth, ctx);
      return FALSE;
    }
  }
  return GST_RTSP_AUTH_CLASS(kavrel_rtsp_auth_parent_class)->check(auth, ctx, check);
}

void Finalize(GObject* object) {
  KavrelRtspAuth* self = reinterpret_cast<KavrelRtspAuth*>(object);
  gst_rtsp_token_unref(self->viewerToken);
  self->store.~shared_ptr();
  G_OBJECT_CLASS(kavrel_rtsp_auth_parent_class)->finalize(object);
}

}  // namespace

static void kavrel_rtsp_auth_class_init(KavrelRtspAuthClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = Finalize;
  GST_RTSP_AUTH_CLASS(klass)->authenticate = Authenticate;
  GST_RTSP_AUTH_CLASS(klass)->check = Check;
}

static void kavrel_rtsp_auth_init(KavrelRtspAuth* self) {
  new (&self->store) std::shared_ptr<const CredentialStore>();
  self->viewerToken =
      gst_rtsp_token_new(GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kViewerRole, nullptr);
}

GstRTSPAuth* NewRtspAuth(std::shared_ptr<const CredentialStore> store) {
  auto* self = static_cast<KavrelRtspAuth*>(g_object_new(kavrel_rtsp_auth_get_type(), nullptr));
  self->store = std::move(store);
  GstRTSPAuth* auth = &self->parent;
  gst_rtsp_auth_set_supported_methods(auth, GST_RTSP_AUTH_BASIC);
  gst_rtsp_auth_set_realm(auth, kAuthRealm);
  return auth;
}

void AllowAuthenticatedViewers(GstRTSPMediaFactory* factory) {
  gst_rtsp_media_factory_add_role(factory, kViewerRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS,
                                  G_TYPE_BOOLEAN, TRUE, GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT,
                                  G_TYPE_BOOLEAN, TRUE, nullptr);
}

std::uint64_t RtspAuthRefusals() { return refusals.load(std::memory_order_relaxed); }

}  // namespace kavrel::gateway
