// Tests of the event semaphores: post counts, resets, waits and their time-outs.
#include <gtest/gtest.h>
#include <time.h>

#include <thread>

#include "os2/os2.h"

namespace {

// A fresh unnamed semaphore per test, closed at the end.
class EventSemTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(DosCreateEventSem(nullptr, &sem, 0, 0), NO_ERROR); }
  // Closing fails with ERROR_SEM_BUSY while a thread is inside a wait, so a test must join its
  // waiters before it ends.
  void TearDown() override { EXPECT_EQ(DosCloseEventSem(sem), NO_ERROR); }
  HEV sem = NULLHANDLE;
};

// Reads the clock that the semaphore's deadlines use, so a change of the wall clock cannot distort
// a measured wait.
double MonotonicMs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
}

TEST_F(EventSemTest, ResetReturnsThePostsSinceTheLastReset) {
  // Starting at 99 shows that the reset writes the count even when it returns ERROR_ALREADY_RESET.
  ULONG count = 99;
  EXPECT_EQ(DosResetEventSem(sem, &count), ERROR_ALREADY_RESET);
  EXPECT_EQ(count, 0u);

  EXPECT_EQ(DosPostEventSem(sem), NO_ERROR);
  EXPECT_EQ(DosPostEventSem(sem), ERROR_ALREADY_POSTED) << "the second post still counts";
  EXPECT_EQ(DosPostEventSem(sem), ERROR_ALREADY_POSTED);
  EXPECT_EQ(DosResetEventSem(sem, &count), NO_ERROR);
  EXPECT_EQ(count, 3u);

  EXPECT_EQ(DosResetEventSem(sem, &count), ERROR_ALREADY_RESET);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(DosPostEventSem(sem), NO_ERROR) << "a reset semaphore takes a first post again";
  EXPECT_EQ(DosResetEventSem(sem, &count), NO_ERROR);
  EXPECT_EQ(count, 1u);
}

TEST_F(EventSemTest, PostsStopAt65535) {
  // The first post gives NO_ERROR and the later ones ERROR_ALREADY_POSTED, so the loop rules out
  // only the limit's code. Its last post takes the count from 65534 to 65535, and the next one is
  // refused.
  for (ULONG i = 0; i < 65535; i++) ASSERT_NE(DosPostEventSem(sem), ERROR_TOO_MANY_POSTS) << i;
  EXPECT_EQ(DosPostEventSem(sem), ERROR_TOO_MANY_POSTS);
  ULONG count = 0;
  EXPECT_EQ(DosResetEventSem(sem, &count), NO_ERROR);
  EXPECT_EQ(count, 65535u) << "a refused post is not counted";
}

TEST_F(EventSemTest, WaitReturnsAtOnceWhilePostedAndDoesNotConsumePosts) {
  EXPECT_EQ(DosWaitEventSem(sem, SEM_IMMEDIATE_RETURN), ERROR_TIMEOUT);
  DosPostEventSem(sem);
  DosPostEventSem(sem);
  EXPECT_EQ(DosWaitEventSem(sem, SEM_IMMEDIATE_RETURN), NO_ERROR);
  EXPECT_EQ(DosWaitEventSem(sem, 60000), NO_ERROR);
  EXPECT_EQ(DosWaitEventSem(sem, SEM_INDEFINITE_WAIT), NO_ERROR);
  // Only a reset clears the count, so the two posts are still there after three successful waits.
  ULONG count = 0;
  DosResetEventSem(sem, &count);
  EXPECT_EQ(count, 2u);
}

TEST_F(EventSemTest, WaitTimesOutAfterItsTime) {
  double start = MonotonicMs();
  EXPECT_EQ(DosWaitEventSem(sem, 150), ERROR_TIMEOUT);
  // The start is read before the wait computes its deadline, so the measured span covers the full
  // 150 ms; the bound leaves 1 ms of slack.
  EXPECT_GE(MonotonicMs() - start, 149.0) << "the wait must not end before its time-out";
}

TEST_F(EventSemTest, PostFromAnotherThreadWakesAWaiter) {
  // The two time-outs take different paths, the untimed and the timed condition wait, and a post
  // must end both.
  for (ULONG timeout : {SEM_INDEFINITE_WAIT, ULONG{60000}}) {
    APIRET waitResult = 12345;
    std::thread waiter([&] { waitResult = DosWaitEventSem(sem, timeout); });
    // Sleep so that the waiter usually blocks before the post; the result is the
    // same either way, the sleep only makes the wake-up path the common one.
    DosSleep(20);
    EXPECT_EQ(DosPostEventSem(sem), NO_ERROR);
    // The join makes the thread's write to waitResult visible here and leaves no waiter for
    // TearDown to trip over.
    waiter.join();
    EXPECT_EQ(waitResult, NO_ERROR) << "timeout " << timeout;
    // Both rounds share one semaphore: without this reset the second wait would find a count of 1
    // and return without blocking.
    ULONG count = 0;
    DosResetEventSem(sem, &count);
  }
}

TEST(EventSem, CreateRefusesNamesAndBadHandles) {
  HEV sem = NULLHANDLE;
  EXPECT_EQ(DosCreateEventSem("\\SEM32\\RINGWATCH", &sem, 0, 0), ERROR_INVALID_NAME);
  EXPECT_EQ(DosCreateEventSem(nullptr, nullptr, 0, 0), ERROR_INVALID_PARAMETER);
  ULONG count = 0;
  EXPECT_EQ(DosPostEventSem(NULLHANDLE), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosResetEventSem(NULLHANDLE, &count), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosWaitEventSem(NULLHANDLE, 0), ERROR_INVALID_HANDLE);
  EXPECT_EQ(DosCloseEventSem(NULLHANDLE), ERROR_INVALID_HANDLE);

  // A nonzero last argument starts the count at 1, as one post would, which is what the reset
  // below reports.
  ASSERT_EQ(DosCreateEventSem(nullptr, &sem, 0, 1), NO_ERROR);
  EXPECT_EQ(DosWaitEventSem(sem, SEM_IMMEDIATE_RETURN), NO_ERROR) << "created posted";
  EXPECT_EQ(DosResetEventSem(sem, &count), NO_ERROR);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(DosCloseEventSem(sem), NO_ERROR);
}

}  // namespace
