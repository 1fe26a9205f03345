// consumer: builds a session, shares it between two objects, and tears it down once.
#include <kavrel/Kavrel.h>

#include <cstdio>

int main() {
  Kavrel first;
  if (first.SetSpeed(1) != -100) {  // no session yet
    std::fprintf(stderr, "consumer: a fresh object should have no session\n");
    return 1;
  }
  if (!first.InitModel(false, 0, 0)) {
    std::fprintf(stderr, "consumer: InitModel failed\n");
    return 1;
  }
  {
    Kavrel copy(first);  // refers to the same session
    if (!copy.Stop()) {
      std::fprintf(stderr, "consumer: Stop through a copy failed\n");
      return 1;
    }
  }
  // Built without the player library, so the player's methods answer -100.
  std::printf("consumer: session built, shared and torn down (SetSpeed %d)\n", first.SetSpeed(1));
  return 0;
}
