// Where a move between copy and delete left each message of a batch: for the
// tests of each format's check that an original is still as it was read.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "area/AreaFactory.h"
#include "support/StatusAssert.h"

namespace kestrel::testing {

// The subject of message n of a test batch, as written.
inline std::string BatchSubject(int n) {
    return "batch " + std::to_string(n);
}

// Counts, in held, each subject the area id holds, as our reader reads it.
inline void CountSubjects(const std::string& id, std::map<std::string, int>& held) {
    AreaPtr area;
    ASSERT_OK(OpenArea(id, AreaAccess::kForReading, area));
    for (area->SeekFirst(1); area->SeekFound(); area->SeekNext()) {
        MsgRecord r;
        ASSERT_OK(area->ReadRecord(r));
        ++held[r.subject];
    }
}

// Each of the batch's messages 1..count in one place: those in kept left in
// the source (the one changed meanwhile under its new subject, "Batch n"),
// every other one copied. A copy stays even of one deleted meanwhile: its
// message lives on there.
inline void ExpectEachInOnePlace(int count, const std::set<int>& kept,
                                 std::map<std::string, int>& left,
                                 std::map<std::string, int>& copied) {
    for (int n = 1; n <= count; ++n) {
        SCOPED_TRACE(n);
        const bool isKept = kept.count(n) > 0;
        const std::string name = isKept ? "Batch " + std::to_string(n) : BatchSubject(n);
        EXPECT_EQ(left[name], isKept ? 1 : 0);
        EXPECT_EQ(copied[BatchSubject(n)], isKept ? 0 : 1);
    }
}

}  // namespace kestrel::testing
