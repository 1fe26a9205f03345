// Every tool a user runs answers --version with its name and the project's version, and its
// --help lists its exit codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/ToolProcess.h"

namespace kavrel {
namespace {

struct Tool {
  const char* name;
  const char* binary;  // null when not built
};

std::vector<Tool> Tools() {
  return {
#ifdef KAVREL_CLI
      {"kavrel-cli", KAVREL_CLI},
#endif
#ifdef KAVREL_AVO_TOOL
      {"avo-tool", KAVREL_AVO_TOOL},
#endif
#ifdef KAVREL_NSS_SERVER
      {"nss-server", KAVREL_NSS_SERVER},
#endif
  };
}

TEST(ToolVersion, EveryToolAnswersVersionAndListsItsExitCodes) {
  const std::vector<Tool> tools = Tools();
  if (tools.empty()) GTEST_SKIP() << "no tool built";
  for (const Tool& tool : tools) {
    SCOPED_TRACE(tool.name);
    const test::ToolResult version = test::RunTool(tool.binary, {"--version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_NE(version.out.find(std::string(tool.name) + " " + KAVREL_PROJECT_VERSION),
              std::string::npos)
        << version.out;
    const test::ToolResult help = test::RunTool(tool.binary, {"--help"});
    EXPECT_EQ(help.exitCode, 0) << help.err;
    EXPECT_NE(help.out.find("Exit codes"), std::string::npos) << help.out;
  }
}

}  // namespace
}  // namespace kavrel
