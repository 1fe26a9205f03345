// gateway/common/Log.h - the gateway's log: one line per event on standard error.
//
// systemd's journal takes standard error as it is and stamps each line itself, so a line is
// only "kavrel-gateway: " and the text. Lines from any thread are written whole (one fputs of a
// finished line; stderr is unbuffered).
#pragma once

#include <string>

namespace kavrel::gateway {

void LogLine(const std::string& text);

}  // namespace kavrel::gateway
