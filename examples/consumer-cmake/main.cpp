// consumer: receives frames from a media server through the decode callback.
//
//   consumer                       builds a session and tears it down again
//   consumer ADDR PORT FRAMES      receives FRAMES frames over UDP (gives up after 20 s)
#include <kavrel/Kavrel.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// Called on the library's assembly thread; counts only, and never destroys the session.
void OnFrame(_DECODEINFO* info, std::int32_t, unsigned char*, std::int32_t, void* user) {
  if (info != nullptr) static_cast<std::atomic<int>*>(user)->fetch_add(1);
}

}  // namespace

int main(int argc, char** argv) {
  std::atomic<int> frames{0};
  Kavrel session;
  if (!session.InitModel(false, 0, 0)) {
    std::fprintf(stderr, "consumer: InitModel failed\n");
    return 1;
  }
  session.SetCallBack(OnFrame, &frames);
  if (argc < 4) {
    std::printf("consumer: session built and torn down\n");
    return 0;
  }
  const int wanted = std::atoi(argv[3]);
  const char request[] = "live";
  if (!session.InitNetwork(argv[1], static_cast<std::uint32_t>(std::atoi(argv[2])), 0, 0, 0, 0) ||
      !session.RemoteMediaRequery(request, sizeof request - 1, 0) || !session.Start()) {
    std::fprintf(stderr, "consumer: could not connect to %s:%s\n", argv[1], argv[2]);
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (frames.load() < wanted && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  session.Stop();
  std::printf("consumer: received %d frames\n", frames.load());
  return frames.load() >= wanted ? 0 : 1;
}
