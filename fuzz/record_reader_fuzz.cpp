// fuzz/record_reader_fuzz.cpp - the record reader on arbitrary files.
//
// Each input becomes a file in memory (a memfd, reached through /proc/self/fd); the reader
// opens it, checks it and walks every frame. No field of the file may make it read outside the
// file or allocate more than the file holds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "record/RecordReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = memfd_create("record", 0);
  if (fd < 0) return 0;
  std::size_t at = 0;
  while (at < size) {
    const ssize_t n = write(fd, data + at, size - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  {
    kavrel::RecordReader reader;
    if (reader.Open(path)) {
      reader.Check();
      reader.Rewind();
      kavrel::RecordFrame frame;
      std::uint64_t sum = 0;
      while (reader.NextFrame(&frame)) {
        // Touch every byte the reader hands out: ASan sees a read past what it holds.
        for (std::uint32_t i = 0; i < frame.length; ++i) sum += frame.bytes[i];
      }
      (void)reader.startText();
      (void)reader.endText();
      (void)reader.firstFrameTime();
      (void)reader.lastFrameTime();
      if (sum == 1) reader.Close();
    }
  }
  close(fd);
  return 0;
}
