// tests/support/ToolProcess.h - runs one of the command-line tools to its end and keeps what it
// printed, for the tools' tests.
//
//   ToolResult r = RunTool(KAVREL_AVO_TOOL, {"check", path});
//   EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
//
// Standard input is /dev/null. A tool still running after the timeout is killed (SIGKILL) and
// reported with exitCode -1.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kavrel::test {

struct ToolResult {
  int exitCode = -1;  // the exit status; 128 + the signal when killed by one; -1 on timeout
  std::string out;    // standard output
  std::string err;    // standard error
};

ToolResult RunTool(const std::string& binary, const std::vector<std::string>& args,
                   std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace kavrel::test
