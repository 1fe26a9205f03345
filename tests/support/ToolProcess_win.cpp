// tests/support/ToolProcess_win.cpp - CreateProcess with both output pipes read on threads of
// their own.
#include <thread>

#include "support/ToolProcess.h"
#include "support/WinProcess.h"

namespace kavrel::test {

ToolResult RunTool(const std::string& binary, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout) {
  ToolResult result;
  win::Started started;
  std::string error;
  if (!win::Start(binary, args, {}, true, &started, &error)) {
    result.err = error;
    return result;
  }
  // Each pipe has its own reader, so a tool filling one cannot stall while the other is read.
  std::thread out([&] { win::ReadToEnd(started.out, &result.out); });
  std::thread err([&] { win::ReadToEnd(started.err, &result.err); });
  int code = win::WaitExit(started.process, static_cast<int>(timeout.count()));
  // After the kill, the second wait has no limit. code keeps its -1, so the 137 does not reach the
  // caller.
  if (code < 0) {
    win::Kill(started.process, 137);
    win::WaitExit(started.process, -1);
  }
  // The readers write into result, so both must finish before it is returned.
  out.join();
  err.join();
  win::CloseHandleIfAny(started.process);
  result.exitCode = code;
  return result;
}

}  // namespace kavrel::test
