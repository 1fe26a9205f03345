// win32-host: a Windows program built with mingw-w64 against the public header and
// kavrel.dll's import library alone, the way a host application uses the library.
//
// It turns the log on, makes a session and asks it to connect to a port where nothing
// listens, then prints the log folder the library made beside this program. Exits 0 when the
// folder is there.
#include <windows.h>

#include <cstdio>
#include <string>

#include "kavrel/Kavrel.h"

int main() {
  Kavrel::InitLog();
  Kavrel::EnableLog(1);
  {
    Kavrel session;
    if (!session.InitModel(false, 0, 0)) {
      std::fprintf(stderr, "win32-host: InitModel failed\n");
      return 1;
    }
    // Port 9 of the loopback: nothing answers; the session only has to fail cleanly.
    session.InitNetwork("127.0.0.1", 9, 0, 1, 0, 0);
    const bool started = session.Start();
    std::printf("Start against a closed port: %s\n", started ? "started" : "failed, as expected");
    session.Stop();
  }
  Kavrel::ReleaseLog();

  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  if (length == 0 || length >= sizeof path) return 1;
  std::string folder(path, length);
  folder = folder.substr(0, folder.find_last_of("\\/") + 1) + "log";
  const DWORD attributes = GetFileAttributesA(folder.c_str());
  const bool made =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  std::printf("%s %s\n", folder.c_str(), made ? "exists" : "is missing");
  return made ? 0 : 1;
}
