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

}  // namespace
}  // namespace kestrel
