// tests/support/LogCapture.h - the process-wide log redirected into a fresh folder for one test,
// so that the test can read the lines the library wrote.
#pragma once

#include <string>

#include "log/Log.h"
#include "support/TempDir.h"

namespace kavrel::test {

class LogCapture {
 public:
  LogCapture() {
    log::SetExecutablePathForTesting(host_.c_str());
    log::InitLog();
  }
  ~LogCapture() { Finish(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Ends the capture (later lines are dropped) and gives every line written during it.
  std::string Text() {
    Finish();
    return ReadFileBytes(dir_.File("log/Kavrel.log"));
  }

 private:
  void Finish() {
    if (finished_) return;
    finished_ = true;
    log::ReleaseLog();
    log::SetExecutablePathForTesting(nullptr);
  }

  TempDir dir_;
  std::string host_ = dir_.File("host");
  bool finished_ = false;
};

}  // namespace kavrel::test
