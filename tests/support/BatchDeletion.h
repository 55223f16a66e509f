// Deleting a batch of messages from a base as a move deletes its originals:
// for the tests of each format's deferred deletions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::testing {

// Finds the message numbered num in the locked area a and deletes it; true
// when it is gone.
template <class Area>
bool DeleteNumbered(Area& a, uint32_t num) {
    a.SeekFirst(num);
    a.ReadHeader();
    return a.GetMsgNum() == num && a.DeleteMsg().ok();
}

// Deletes the messages numbered in which from the base under one lock, then
// commits: what a move does to its source. 0, or where it failed.
template <class Area>
int DeleteBatch(const std::string& base, const std::vector<uint32_t>& which) {
    Area a;
    a.SetAreaPath(base);
    if (!a.OpenArea().ok() || !a.LockArea()) return 10;
    for (uint32_t num : which)
        if (!DeleteNumbered(a, num)) return 11;
    if (!a.Commit().ok()) return 12;
    return a.UnlockArea() ? 0 : 13;
}

}  // namespace kestrel::testing
