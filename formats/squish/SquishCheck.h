// Checking a Squish base from its raw records, and mending it.
//
// The check reads the data file and the index without writing and names
// every inconsistency with its file and offset: the frame chains (loops,
// links past the end, frames neither in use nor free), the index against the
// frames, the header's counts. The repair rebuilds the chains, the index and
// the header from the frames themselves, so that a message whose frame is in
// the data file but not in the index (an interrupted conversion) is found
// again.
#pragma once

#include <string>

#include "area/BaseCheck.h"

namespace kestrel {

// basePath: the base without its extension.
void CheckSquishBase(const std::string& basePath, BaseCheck& out);
// Under the base's lock; with repair.dryRun nothing changes.
Status RepairSquishBase(const std::string& basePath, BaseRepair& repair);

}  // namespace kestrel
