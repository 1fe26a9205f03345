// Feeds the stream parser the input split into pool buffers at sizes chosen from the input.
//
// Input: the first byte picks whether the parser has a sink (odd: frames are handed off
// and delivered; even: cut only); the next bytes are a list of split sizes (terminated by a 0
// byte), the rest is the stream. The parser keeps being fed after a parse error, a harder test
// than the job, which stops.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "assembly/StreamParser.h"
#include "delivery/FrameDelivery.h"
#include "fuzz/TouchingDelivery.h"
#include "session/FrameHandOff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Made once, with their 4 MiB assembly buffers; each input starts them from where a new
  // stream starts. Mode 2 is the stream under another flag: frames are cut but have no sink.
  static kavrel::fuzz::TouchingDelivery delivery;
  static kavrel::FrameHandOff handOff;
  handOff.delivery = &delivery;
  handOff.transport = kavrel::Transport::kTcpStream;
  static kavrel::StreamParser delivering(&handOff);
  static kavrel::StreamParser cutting(nullptr);
  kavrel::StreamParser& manager = (data[0] & 1) ? delivering : cutting;
  manager.Reset();
  handOff.ResetGate();

  std::vector<std::size_t> splits;
  std::size_t at = 1;
  while (at < size && data[at] != 0 && splits.size() < 64) {
    splits.push_back(data[at] * (1 + (data[at] >> 6) * 97));
    ++at;
  }
  ++at;
  if (splits.empty()) splits.push_back(4096);
  std::vector<std::uint8_t> buffer;
  std::size_t next = 0;
  while (at < size) {
    std::size_t n = splits[next++ % splits.size()];
    if (n == 0) n = 1;
    if (n > size - at) n = size - at;
    buffer.assign(data + at, data + at + n);
    manager.PutStreamData(buffer.data(), static_cast<std::uint32_t>(buffer.size()));
    at += n;
  }
  return 0;
}
