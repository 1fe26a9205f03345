// gateway/auth/RtspAuth.h - Basic authentication of the RTSP clients against the gateway's users.
//
// The RTSP server asks its GstRTSPAuth at each request, before it handles it or looks at its path
// (DESCRIBE, SETUP, ...; OPTIONS needs no credentials). This one checks the request's
// "Authorization: Basic" header with the CredentialStore and, when it matches, gives the request
// the token of the viewer role; a request without valid credentials is answered 401 with the
// challenge `WWW-Authenticate: Basic realm="kavrel-gateway"`. When the store has no users every
// request gets the viewer token without a check, so a factory prepared with
// AllowAuthenticatedViewers serves everyone.
//
// A refused attempt (credentials presented but wrong) is logged once, with the presented user
// name and the peer's address, never the password or the header. The checks run on the RTSP
// server's client threads; the store is thread-safe.
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <cstdint>
#include <memory>

#include "auth/Credentials.h"

namespace kavrel::gateway {

// The media factory role that authenticated RTSP clients get.
inline constexpr const char* kViewerRole = "viewer";

// A new auth object (transfer full: gst_rtsp_server_set_auth takes its own reference, so unref
// this one after). The store is shared and kept alive by the object.
GstRTSPAuth* NewRtspAuth(std::shared_ptr<const CredentialStore> store);

// Gives the viewer role access to the factory's media and the right to build it. Call once per
// camera factory, before the factory is mounted; without it an authenticated client still gets
// 401 for that path.
void AllowAuthenticatedViewers(GstRTSPMediaFactory* factory);

// RTSP requests refused for wrong credentials since the process started (for the metrics).
std::uint64_t RtspAuthRefusals();

}  // namespace kavrel::gateway
