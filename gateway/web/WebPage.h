// gateway/web/WebPage.h - the browser page at "/": every camera with its state and figures, a live
// view of each (WebRTC, else MSE over a WebSocket, MJPEG for JPEG cameras, else snapshots), a
// full-size view, a snapshot button, a record switch and a login when users are configured.
//
// The page's files (gateway/web/) are compiled into the program and served at /, /app.js and
// /app.css, without credentials (they hold no data); everything they ask for goes through the
// API and its access rules.
#pragma once

#include "http/HttpService.h"

namespace kavrel::gateway {

void AddWebPage(HttpService& http);

}  // namespace kavrel::gateway
