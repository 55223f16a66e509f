/*
 * Turns an area id into the format and place of its base, then sends checks, repairs and lock
 * probes to that format's code. LocateBase reads the place from an area object it makes but does
 * not open; the other functions switch on the format letter stored in BaseLocation. Checks and
 * repairs treat a letter other than S, J or H as a *.MSG directory. Hudson differs in that many
 * boards share one set of files, so its results are narrowed to a board afterwards.
 */
#include "area/BaseSurvey.h"

#include <algorithm>

#include "area/AreaFactory.h"
#include "common/FileShare.h"
#include "common/Strings.h"
#include "formats/hudson/HudsonArea.h"
#include "formats/hudson/HudsonCheck.h"
#include "formats/jam/JamArea.h"
#include "formats/jam/JamCheck.h"
#include "formats/msgdir/FidoArea.h"
#include "formats/msgdir/FidoCheck.h"
#include "formats/squish/SquishArea.h"
#include "formats/squish/SquishCheck.h"

namespace kestrel {

namespace {

// Paths as this system spells them: the node's files may name directories
// with backslashes, which the file layer reads as separators.
std::string Slashed(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// BaseLockedElsewhere appends the file name directly to this path, so the current directory needs
// its slash.
std::string HudsonDir(const std::string& dir) {
    return dir.empty() ? std::string("./") : dir;
}

}  // namespace

std::string BaseLocation::FormatName() const {
    switch (format) {
        case 'S':
            return "Squish";
        case 'J':
            return "JAM";
        case 'H':
            return "Hudson";
        default:
            return "*.MSG";
    }
}

// Two spellings of one place give the same key, and the format letter keeps bases of different
// formats in one directory apart. The board is left out, so boards 5 and 12 of one Hudson
// directory share a key. A path with no canonical form is used as it stands.
std::string BaseLocation::Key() const {
    const std::string canonical = CanonicalPath(path);
    return std::string(1, format) + (canonical.empty() ? path : canonical);
}

bool LocateBase(const std::string& id, BaseLocation& where) {
    AreaPtr area;
    if (!CreateAreaObject(id, area)) return false;
    where = BaseLocation{};
    // A T id does not show its format, so the class of the object the factory made decides. For an
    // id that names no area, where has been left untouched.
    if (auto* s = dynamic_cast<SquishArea*>(area.get())) {
        where.format = 'S';
        where.path = Slashed(s->BasePath());
    } else if (auto* j = dynamic_cast<JamArea*>(area.get())) {
        where.format = 'J';
        where.path = Slashed(j->BasePath());
    } else if (auto* h = dynamic_cast<HudsonArea*>(area.get())) {
        where.format = 'H';
        where.path = Slashed(HudsonDir(h->Directory()));
        where.board = h->GetBoard();
    } else if (auto* f = dynamic_cast<FidoArea*>(area.get())) {
        where.format = 'F';
        where.path = Slashed(f->Directory());
    } else {
        return false;
    }
    DisposeMsgArea(area);
    return true;
}

void CheckBase(const BaseLocation& where, BaseCheck& out) {
    switch (where.format) {
        case 'S':
            CheckSquishBase(where.path, out);
            break;
        case 'J':
            CheckJamBase(where.path, out);
            break;
        case 'H': {
            HudsonBoards boards;
            CheckHudsonBase(where.path, out, boards);
            // The check covers the whole base, but the counts must be those of the one board:
            // board 5 is at index 4. The findings stay those of the whole base. With a board out
            // of range the counts stay as CheckHudsonBase left them.
            if (where.board >= 1 && where.board <= hudson::kBoardCount) {
                out.messages = boards.messages[where.board - 1];
                out.highest = boards.highest[where.board - 1];
            }
            break;
        }
        default:
            CheckFidoDir(where.path, out);
            break;
    }
}

// The board is not passed on: a Hudson repair is given the directory and not a single board.
Status RepairBase(const BaseLocation& where, BaseRepair& repair) {
    switch (where.format) {
        case 'S':
            return RepairSquishBase(where.path, repair);
        case 'J':
            return RepairJamBase(where.path, repair);
        case 'H':
            return RepairHudsonBase(where.path, repair);
        default:
            return RepairFidoDir(where.path, repair);
    }
}

bool BaseLockedElsewhere(const BaseLocation& where, uint16_t retries) {
    std::string file;
    // Squish and JAM are probed at the first byte of their file; Hudson sets its own region below.
    uint32_t offset = 0, length = 1;
    switch (where.format) {
        case 'S':
            file = where.path + ".sqd";
            break;
        case 'J':
            file = where.path + ".jhr";
            break;
        case 'H':
            file = where.path + hudson::kInfoFile;
            offset = hudson::kLockOffset;
            length = hudson::kLockLength;
            break;
        default:
            return false;  // a *.MSG directory has no base lock
    }
    File f;
    // False also stands for a file that cannot be opened, so it does not prove that the base is
    // there.
    if (!OpenExisting(f, file, OpenOptions{kModeReadDenyNone, retries})) return false;
    return RegionLockedElsewhere(f, offset, length);
}

std::vector<uint16_t> HudsonBoardsInUse(const std::string& dir, uint16_t retries) {
    BaseCheck check;
    check.retries = retries;
    HudsonBoards boards;
    CheckHudsonBase(Slashed(HudsonDir(dir)), check, boards);
    std::vector<uint16_t> inUse;
    // Board numbers start at 1 and come out in ascending order. The findings of the check are
    // dropped here.
    for (uint16_t b = 1; b <= hudson::kBoardCount; ++b)
        if (boards.messages[b - 1] > 0) inUse.push_back(b);
    return inUse;
}

}  // namespace kestrel
