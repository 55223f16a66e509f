// The base an area id names, for the jobs that check, repair and list the
// node's bases: which format, where, and the check and repair of that format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "area/BaseCheck.h"

namespace kestrel {

struct BaseLocation {
    char format = 0;     // 'S', 'J', 'H', 'F'
    std::string path;    // Squish and JAM: without extension; Hudson and *.MSG: a directory
    uint16_t board = 0;  // Hudson only
    // "Squish", "JAM", "Hudson", "*.MSG".
    std::string FormatName() const;
    // The same for every area of one base (all boards of a Hudson base).
    std::string Key() const;
};

// Where id (an echo tag looked up in Areas.Bbs) keeps its messages; false
// for an id that names no area.
bool LocateBase(const std::string& id, BaseLocation& where);
// Checks the base at where without writing anything. For a Hudson board the
// findings are the whole base's and the counts the board's.
void CheckBase(const BaseLocation& where, BaseCheck& out);
// Mends the base at where under its lock (or says what it would do).
Status RepairBase(const BaseLocation& where, BaseRepair& repair);
// Another program holds the base's lock right now.
bool BaseLockedElsewhere(const BaseLocation& where, uint16_t retries);
// The boards of the Hudson base in dir that hold messages, ascending.
std::vector<uint16_t> HudsonBoardsInUse(const std::string& dir, uint16_t retries);

}  // namespace kestrel
