// Checking a Hudson base from its raw records, and mending it.
//
// The check holds the five files against each other: their sizes, each
// msgidx.bbs and msgtoidx.bbs record against the header it belongs to, the
// counters of msginfo.bbs against the headers, and text blocks past the end
// of msgtxt.bbs. The repair rebuilds both index files and the counters from
// the headers; a message whose text is gone is kept aside and marked deleted.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "area/BaseCheck.h"
#include "formats/hudson/HudsonRecords.h"

namespace kestrel {

// What the headers hold per board (1..200 at [board - 1]).
struct HudsonBoards {
    std::array<uint32_t, hudson::kBoardCount> messages{};
    std::array<uint32_t, hudson::kBoardCount> highest{};
};

// dir: the base directory, ending in a separator.
void CheckHudsonBase(const std::string& dir, BaseCheck& out, HudsonBoards& boards);
// Under the base's lock; with repair.dryRun nothing changes.
Status RepairHudsonBase(const std::string& dir, BaseRepair& repair);

}  // namespace kestrel
