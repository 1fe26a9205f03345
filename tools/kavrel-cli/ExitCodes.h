// tools/kavrel-cli/ExitCodes.h - what kavrel-cli's exit status means, and the help text that
// says so.
#pragma once

namespace kavrel::cli {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;        // a call failed, or nothing was received
constexpr int kExitBadArguments = 2;  // the command line was refused
constexpr int kExitStreamEnded = 3;   // the server closed or reset the stream, or it could not
                                      // be parsed, before a limit was reached

constexpr char kExitCodesHelp[] =
    "Exit codes:\n"
    "  0  done\n"
    "  1  a call failed, nothing was received, or nothing answered\n"
    "  2  bad arguments\n"
    "  3  the stream ended by itself (server closed or reset it, or a parse error)";

}  // namespace kavrel::cli
