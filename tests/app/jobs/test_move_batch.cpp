// The limits of a batch of a move: however slow the last commit was, a batch
// moves a message, so a move on a slow disk goes on, a message at a time.
#include <gtest/gtest.h>

#include <chrono>

#include "app/MoveBatch.h"

namespace kestrel {
namespace {

TEST(BatchLimit, ABatchTakesOneMessageHoweverLongFinishingTheLastOneTook) {
    BatchLimit limit;
    limit.Start();
    for (std::size_t i = 0; i < kFirstBatchMessages; ++i) limit.Count();
    EXPECT_TRUE(limit.Reached());
    // Its commit took a minute, far beyond the time a batch may keep the
    // bases locked.
    limit.Finished(std::chrono::minutes(1));

    limit.Start();
    EXPECT_FALSE(limit.Reached());
    limit.Count();
    EXPECT_TRUE(limit.Reached());
}

TEST(BatchLimit, ABatchEndsBeforeItsFinishingWouldRunPastItsTime) {
    using std::chrono::hours;
    using std::chrono::minutes;
    BatchLimit limit;
    limit.Start();
    for (std::size_t i = 0; i < kFirstBatchMessages; ++i) limit.Count();
    limit.Finished(std::chrono::milliseconds(1));
    // Finishing 100 messages took 10 minutes, 6 s each: a batch that must
    // be done within the hour holds 599 at most.
    limit.Start(BatchLimit::Clock::now() + hours(1));
    for (int i = 0; i < 100; ++i) limit.Count();
    limit.Finished(minutes(10));
    limit.Start(BatchLimit::Clock::now() + hours(1));
    for (int i = 0; i < 590; ++i) limit.Count();
    EXPECT_FALSE(limit.Reached());
    for (int i = 590; i < 600; ++i) limit.Count();
    EXPECT_TRUE(limit.Reached());
}

TEST(BatchLimit, ABatchEndsAtItsMostMessagesHoweverMuchTimeIsLeft) {
    BatchLimit limit;
    limit.Start();
    for (std::size_t i = 0; i < kFirstBatchMessages; ++i) limit.Count();
    limit.Finished(std::chrono::microseconds(1));
    limit.Start(BatchLimit::Clock::now() + std::chrono::hours(1));
    for (std::size_t i = 1; i < kBatchMessages; ++i) limit.Count();
    EXPECT_FALSE(limit.Reached());
    limit.Count();
    EXPECT_TRUE(limit.Reached());
}

}  // namespace
}  // namespace kestrel
