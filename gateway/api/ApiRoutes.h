// gateway/api/ApiRoutes.h - the JSON API and the Prometheus metrics: what the core says of its
// cameras, and the two switches a user has (recording, a snapshot).
//
//   GET  /api/cameras                        200 [camera, ...]
//   GET  /api/cameras/NAME                   200 camera | 404 {"error": ...}
//   POST /api/cameras/NAME/recording         body {"on": true|false}: 200 camera (after the
//                                            change) | 400 bad body | 404 | 503 not available |
//                                            500 {"error": what failed}
//   GET  /api/cameras/NAME/snapshot.jpg      200 image/jpeg of the latest key frame | 404 |
//                                            503 before the first key frame (Retry-After: 1)
//   GET  /metrics                            200 text/plain; version=0.0.4 (see Metrics.h)
//
// A camera object: name, state, reason, rtsp_url, codec, width, height, fps, bitrate, reconnects,
// viewers, bytes_served, recording, bytes_recorded, segments, loss (frames the library could
// not deliver whole: CameraStatus::framesLost) and stats {name: value, ...} (the stream
// statistics in the camera's order). Every GET route answers HEAD too; another method is 405
// with an Allow header.
//
// The recording switch (turning off waits for the segment to close) and the snapshot (a decode
// and an encode) run on the work queue, never on the main loop; their answers follow when done.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "common/WorkQueue.h"
#include "core/GatewayControl.h"
#include "http/HttpService.h"

namespace kavrel::gateway {

// A camera as the API shows it.
nlohmann::ordered_json CameraToJson(const CameraStatus& camera);

// Registers the routes above on http. control, http and work outlive the routes (they are the
// gateway's, and the routes run on http's main loop); version is shown by
// kavrel_gateway_info{version=...}.
void AddApiRoutes(HttpService& http, GatewayControl& control, WorkQueue& work, std::string version);

}  // namespace kavrel::gateway
