// Every area of the node, in the order the list, check and repair jobs walk
// them: netmail, the areas of Areas.Bbs in their order, the personal and bad
// areas, then each board of the Hudson base that holds messages and that no
// line before named.
#pragma once

#include <string>
#include <vector>

#include "app/Settings.h"
#include "area/BaseSurvey.h"

namespace kestrel {

struct NodeArea {
    std::string tag;
    std::string id;
    bool located = false;  // the id names an area of a known format
    BaseLocation where;
};

// The areas; areasBbsFound false when Areas.Bbs could not be read (the other
// areas are still there).
std::vector<NodeArea> NodeAreas(const Settings& settings, bool& areasBbsFound);

// The areas with one entry per base (the first area naming it), for the jobs
// that work on whole bases.
std::vector<NodeArea> DistinctBases(const std::vector<NodeArea>& areas);

}  // namespace kestrel
