/*
 * Collects the node's areas from the settings, Areas.Bbs and the Hudson base into one ordered
 * list. AddArea tries to locate each id and keeps the entry even when that fails, so callers must
 * test located before using where. DistinctBases then reduces such a list to one entry per base.
 */
#include "app/NodeAreas.h"

#include <algorithm>
#include <set>

#include "area/AreaFactory.h"
#include "common/FileShare.h"

namespace kestrel {

namespace {

void AddArea(std::vector<NodeArea>& areas, const std::string& tag, const std::string& id) {
    NodeArea a;
    a.tag = tag;
    a.id = id;
    a.located = !id.empty() && LocateBase(id, a.where);
    areas.push_back(a);
}

}  // namespace

std::vector<NodeArea> NodeAreas(const Settings& s, bool& areasBbsFound) {
    std::vector<NodeArea> areas;
    if (!s.NetmailAreaId.empty()) AddArea(areas, "NETMAIL", s.NetmailAreaId);
    TextFile areasBbs;
    areasBbsFound =
        !s.AreasBbsPath.empty() && OpenTextShared(areasBbs, s.AreasBbsPath, s.RetryCount);
    if (areasBbsFound) {
        AreasBbsReader reader;
        std::string line, tag, id;
        while (reader.NextArea(areasBbs, line, tag, id)) AddArea(areas, tag, id);
        areasBbs.Close();
    }
    if (!s.PersonalAreaId.empty()) AddArea(areas, "PERSONAL", s.PersonalAreaId);
    if (!s.BadAreaId.empty()) AddArea(areas, "BAD", s.BadAreaId);
    if (!s.HudsonPath.empty()) {
        auto idOf = [&](uint16_t board) {
            const std::string number = std::to_string(board);
            // Pads the board to three digits: 7 gives "H007" and the path. The min keeps the
            // subtraction from wrapping for a number of more than three digits.
            return "H" + std::string(3 - std::min<std::size_t>(3, number.size()), '0') + number +
                   s.HudsonPath;
        };
        BaseLocation hudson;
        std::set<uint16_t> named;
        // Board 1 serves only to get the base's key; areas with the same key are boards of this
        // base, whatever path spelling their ids use.
        if (LocateBase(idOf(1), hudson)) {
            for (const NodeArea& a : areas)
                if (a.located && a.where.Key() == hudson.Key()) named.insert(a.where.board);
        }
        for (uint16_t board : HudsonBoardsInUse(s.HudsonPath, s.RetryCount))
            if (named.count(board) == 0)
                AddArea(areas, "BOARD." + std::to_string(board), idOf(board));
    }
    return areas;
}

std::vector<NodeArea> DistinctBases(const std::vector<NodeArea>& areas) {
    std::vector<NodeArea> bases;
    std::set<std::string> seen;
    // Areas not located are all kept, and the short circuit keeps their keys out of seen.
    for (const NodeArea& a : areas)
        if (!a.located || seen.insert(a.where.Key()).second) bases.push_back(a);
    return bases;
}

}  // namespace kestrel
