// Tests of the job loop and its thread: idling, starting, failing steps and stopping.
#include "jobs/JobThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "jobs/Job.h"
#include "platform/Event.h"

namespace kavrel {
namespace {

using Clock = std::chrono::steady_clock;

// A job whose step counts itself and fails at a chosen pass.
class CountingJob : public Job {
 public:
  explicit CountingJob(int failAt = -1) : failAt_(failAt) {}
  void Stop() override {
    Job::Stop();
    stops.fetch_add(1);
  }
  std::int32_t Run() override {
    const std::int32_t result = Job::Run();
    returned.Set();
    return result;
  }
  std::atomic<int> steps{0};
  std::atomic<int> stops{0};
  platform::Event stepped;
  platform::Event returned;  // set when the loop has returned on the job's thread

 protected:
  bool Step() override {
    const int n = steps.fetch_add(1) + 1;
    stepped.Set();
    return n != failAt_;
  }

 private:
  const int failAt_;
};

TEST(JobThreadTest, ALaunchedJobThatIsNeverStartedIdlesUntilStopAndWait) {
  CountingJob job;
  auto thread = JobThread::Launch(&job);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(thread->HasThread());
  EXPECT_FALSE(job.stepped.Wait(50));  // idle: no step runs
  const auto start = Clock::now();
  thread->StopAndWait();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(thread->HasThread());
  EXPECT_EQ(job.steps.load(), 0);
  EXPECT_EQ(job.runState.load(), JobState::kStopping);
}

TEST(JobThreadTest, BeginRunsStepsUntilStop) {
  CountingJob job;
  auto thread = JobThread::Launch(&job);
  job.Begin();
  EXPECT_TRUE(job.stepped.Wait(5000));
  // The loop holds the mutex for every step; Stop must still get in.
  thread->StopAndWait();
  const int steps = job.steps.load();
  EXPECT_GT(steps, 0);
  EXPECT_EQ(job.steps.load(), steps);  // nothing runs after the wait
}

TEST(JobThreadTest, AFailingStepEndsItsThreadWithoutTheOwner) {
  CountingJob job(3);
  auto thread = JobThread::Launch(&job);
  job.Begin();
  ASSERT_TRUE(job.returned.Wait(10000));  // no Stop from the owner
  EXPECT_EQ(job.runState.load(), JobState::kStopping);
  EXPECT_EQ(job.steps.load(), 3);
  EXPECT_EQ(job.stops.load(), 0);
  thread->StopAndWait();
}

TEST(JobThreadTest, StopAndWaitOnAnEndedThreadReturnsAtOnceAndTwiceOnlyStopsAgain) {
  CountingJob job(1);
  auto thread = JobThread::Launch(&job);
  job.Begin();
  ASSERT_TRUE(job.stepped.Wait(5000));
  // The thread ends by itself; StopAndWait joins it without waiting for anything else.
  const auto start = Clock::now();
  thread->StopAndWait();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(thread->HasThread());
  thread->StopAndWait();
  EXPECT_EQ(job.stops.load(), 2);
  EXPECT_EQ(job.steps.load(), 1);
}

TEST(JobThreadTest, DestroyingTheRecordStopsAndJoins) {
  CountingJob job;
  {
    auto thread = JobThread::Launch(&job);
    job.Begin();
    ASSERT_TRUE(job.stepped.Wait(5000));
  }
  EXPECT_EQ(job.stops.load(), 1);
  EXPECT_EQ(job.runState.load(), JobState::kStopping);
}

TEST(JobThreadTest, StopFromInsideAStepDoesNotDeadlock) {
  // A callback run by a step may stop its own job on the same thread: the mutex is re-entrant.
  class SelfStoppingJob : public CountingJob {
   protected:
    bool Step() override {
      CountingJob::Step();
      Stop();
      return true;
    }
  } job;
  auto thread = JobThread::Launch(&job);
  job.Begin();
  ASSERT_TRUE(job.stepped.Wait(5000));
  thread->StopAndWait();
  EXPECT_EQ(job.steps.load(), 1);
}

TEST(JobThreadTest, AThrowingStepEndsOnlyItsJob) {
  class ThrowingJob : public CountingJob {
   protected:
    bool Step() override {
      CountingJob::Step();
      throw 1;
    }
  } job;
  auto thread = JobThread::Launch(&job);
  job.Begin();
  ASSERT_TRUE(job.stepped.Wait(5000));
  thread->StopAndWait();
  EXPECT_EQ(job.steps.load(), 1);
  EXPECT_EQ(job.runState.load(), JobState::kStopping);
}

TEST(JobThreadTest, ANullJobGivesARecordWithoutThread) {
  auto thread = JobThread::Launch(nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_FALSE(thread->HasThread());
  thread->StopAndWait();
}

}  // namespace
}  // namespace kavrel
