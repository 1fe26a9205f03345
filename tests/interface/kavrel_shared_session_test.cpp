// Shared ownership of a session between copies of Kavrel.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "interface/Session.h"
#include "kavrel/Kavrel.h"
#include "support/TestAccess.h"

namespace {

kavrel::Session*& CoreOf(Kavrel& object) { return kavrel::TestAccess::SessionOf(object); }

TEST(KavrelSharedSession, CopiesShareOneRecordAndCountReferences) {
  Kavrel original;
  auto* core = new kavrel::Session();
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
  auto* core = new kavrel::Session();
  CoreOf(object) = core;
  Kavrel& alias = object;
  object = alias;
  EXPECT_EQ(CoreOf(object), core);
  EXPECT_EQ(core->references.load(), 1);
}

TEST(KavrelSharedSession, AssignmentOfNoSessionReleasesTheOldOne) {
  Kavrel holder;
  auto* core = new kavrel::Session();
  CoreOf(holder) = core;
  Kavrel keeper(holder);
  holder = Kavrel();
  EXPECT_EQ(CoreOf(holder), nullptr);
  EXPECT_EQ(core->references.load(), 1);  // keeper still holds it
}

TEST(KavrelSharedSession, CopiesDroppedOnManyThreadsTearDownOnce) {
  // Eight copies dropped at once on eight threads leave exactly the survivor's reference: a
  // lost decrement would leak the session, an extra one would tear it down under the survivor
  // (under ASan a use after free, and at the survivor's end a double free).
  for (int round = 0; round < 50; ++round) {
    auto* original = new Kavrel();
    auto* core = new kavrel::Session();
    CoreOf(*original) = core;
    std::vector<Kavrel> copies(8, *original);
    Kavrel survivor(*original);
    delete original;
    std::vector<std::thread> threads;
    for (auto& copy : copies) {
      threads.emplace_back([c = std::move(copy)]() mutable { Kavrel gone = std::move(c); });
    }
    for (auto& t : threads) t.join();
    copies.clear();  // the moved-from copies still held their references
    ASSERT_EQ(CoreOf(survivor), core);
    ASSERT_EQ(core->references.load(), 1);
  }
}

}  // namespace
