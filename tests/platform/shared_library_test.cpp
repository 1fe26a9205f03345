// The dynamic-library seam: opening by bare name, finding functions, and what a failure says.
#include "platform/SharedLibrary.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "delivery/VardoBinding.h"
#include "platform/FileSystem.h"

namespace kavrel::platform {
namespace {

TEST(SharedLibrary, OpensByNameAndFindsFunctionsOrSaysWhyNot) {
  // This program links the stand-in player: opening it by name finds the same library.
  SharedLibrary library;
  std::string error;
  ASSERT_TRUE(library.Open(PlayerLibraryName(), &error)) << error;
  EXPECT_TRUE(library.IsOpen());
  EXPECT_NE(library.path().find(PlayerLibraryName()), std::string::npos) << library.path();

  const struct {
    const char* name;
    bool found;
  } cases[] = {
      {"VARDO_CreateInstance", true},
      {"VARDO_SendAudioFrame", true},
      {"VARDO_InspectInstance", true},
      {"VARDO_NoSuchFunction", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string reason;
    const SharedLibrary::Function function = library.Find(c.name, &reason);
    EXPECT_EQ(function != nullptr, c.found) << c.name;
    if (!c.found) {
      EXPECT_FALSE(reason.empty()) << c.name;
    }
  }
  std::string reason;
  EXPECT_EQ(library.Find("VARDO_NoSuchFunction", &reason), nullptr);
  EXPECT_NE(reason.find("VARDO_NoSuchFunction"), std::string::npos) << reason;

  // Moved, the library stays open in its new owner only.
  SharedLibrary moved = std::move(library);
  EXPECT_FALSE(library.IsOpen());
  EXPECT_TRUE(library.path().empty());
  EXPECT_NE(moved.Find("VARDO_CreateInstance", nullptr), nullptr);
  EXPECT_EQ(library.Find("VARDO_CreateInstance", &reason), nullptr);
  moved.Close();
  EXPECT_FALSE(moved.IsOpen());
}

TEST(SharedLibrary, FailureNamesTheLibrary) {
  const char* const names[] = {"libkavrel-no-such-library.so.7", "kavrel-no-such-library.dll"};
  for (const char* name : names) {
    SharedLibrary library;
    std::string error;
    EXPECT_FALSE(library.Open(name, &error)) << name;
    EXPECT_FALSE(library.IsOpen());
    EXPECT_NE(error.find(name), std::string::npos) << error;
  }
  SharedLibrary none;
  std::string error;
  EXPECT_FALSE(none.Open("", &error));
  EXPECT_FALSE(error.empty());
}

TEST(SharedLibrary, ThisBinaryFolderHoldsThisProgram) {
  const std::string folder = ThisBinaryFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_NE(LastSeparator(folder.c_str()), nullptr);
  EXPECT_EQ(LastSeparator(folder.c_str()), folder.c_str() + folder.size() - 1) << folder;
  // The layers are linked into this program, so the folder is the program's own.
  char program[4096];
  ASSERT_GT(ExecutablePath(program, sizeof program), 0u);
  EXPECT_EQ(std::string(program).rfind(folder, 0), 0u) << program << " is not in " << folder;
}

}  // namespace
}  // namespace kavrel::platform
