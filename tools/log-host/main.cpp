// tools/log-host/main.cpp - sets up the process-wide log, writes one line and says where it
// went.
//
// Usage: log-host [message]. The log lives in log/ beside this executable.
#include <cstdio>

#include "kavrel/Kavrel.h"
#include "log/Log.h"

int main(int argc, char** argv) {
  const char* message = argc > 1 ? argv[1] : "log-host wrote this line";
  Kavrel::InitLog();
  kavrel::log::WriteLog("%s", message);
  char path[2048];
  if (kavrel::log::CopyActiveLogPath(path, sizeof path) == 0) {
    std::fprintf(stderr, "log-host: the log could not be set up\n");
    Kavrel::ReleaseLog();
    return 1;
  }
  std::FILE* file = std::fopen(path, "r");
  std::printf("%s%s\n", path, file != nullptr ? "" : " (no line written: see the free space)");
  if (file != nullptr) std::fclose(file);
  Kavrel::ReleaseLog();
  return file != nullptr ? 0 : 1;
}
