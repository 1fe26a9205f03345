// Shared ownership of a session between copies of Kavrel.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "interface/SessionCore.h"
#include "kavrel/Kavrel.h"

namespace {

// Reaches the private core pointer of a Kavrel object: the class holds exactly that pointer
// behind its vtable pointer.
kavrel::SessionCore*& CoreOf(Kavrel& object) {
  return *reinterpret_cast<kavrel::SessionCore**>(reinterpret_cast<char*>(&object) + sizeof(void*));
}

TEST(KavrelSharedSession, CopiesShareOneRecordAndCountReferences) {
  Kavrel original;
  auto* core = new kavrel::SessionCore();
  CoreOf(original) = core;
  {
    Kavrel copy(original);
    EXPECT_EQ(CoreOf(copy), core);
    EXPECT_EQ(core->references.load(), 2);
    Kavrel assigned;
    assigned = copy;
    EXPECT_EQ(core->references.load(), 3);
  }
  EXPECT_EQ(core->references.load(), 1);
}

TEST(KavrelSharedSession, SelfAssignmentKeepsTheSession) {
  Kavrel object;
  auto* core = new kavrel::SessionCore();
  CoreOf(object) = core;
  Kavrel& alias = object;
  object = alias;
  EXPECT_EQ(CoreOf(object), core);
  EXPECT_EQ(core->references.load(), 1);
}

TEST(KavrelSharedSession, AssignmentOfNoSessionReleasesTheOldOne) {
  Kavrel holder;
  auto* core = new kavrel::SessionCore();
  CoreOf(holder) = core;
  Kavrel keeper(holder);
  holder = Kavrel();
  EXPECT_EQ(CoreOf(holder), nullptr);
  EXPECT_EQ(core->references.load(), 1);  // keeper still holds it
}

TEST(KavrelSharedSession, CopiesDroppedOnManyThreadsTearDownOnce) {
  // Under ASan a double teardown is a double free and a missed one a leak.
  for (int round = 0; round < 50; ++round) {
    auto* original = new Kavrel();
    CoreOf(*original) = new kavrel::SessionCore();
    std::vector<Kavrel> copies(8, *original);
    delete original;
    std::vector<std::thread> threads;
    for (auto& copy : copies) {
      threads.emplace_back([c = std::move(copy)]() mutable { Kavrel gone = std::move(c); });
    }
    for (auto& t : threads) t.join();
  }
}

}  // namespace
