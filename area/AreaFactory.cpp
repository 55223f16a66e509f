#include "area/AreaFactory.h"

#include <cerrno>

#include "common/FileShare.h"
#include "common/Strings.h"
#include "formats/hudson/HudsonArea.h"
#include "formats/jam/JamArea.h"
#include "formats/msgdir/FidoArea.h"
#include "formats/squish/SquishArea.h"

namespace kestrel {

namespace {

std::string& HudsonBaseDir() {
    static std::string dir;
    return dir;
}

std::string& AreasBbsFile() {
    static std::string path = "Areas.Bbs";
    return path;
}

uint16_t& DefaultZone() {
    static uint16_t zone = 1;
    return zone;
}

uint16_t& FileRetries() {
    static uint16_t retries = kDefaultRetryCount;
    return retries;
}

// Why the last look-up in the run's Areas.Bbs could not read it; OK when it
// could. A tag that names no area is then said with the list's own failure.
Status& ListReadFailure() {
    static Status failure;
    return failure;
}

bool IsDecimal(const std::string& s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

}  // namespace

void SetHudsonBasePath(const std::string& dir) {
    HudsonBaseDir() = dir;
}
void SetAreasBbsPath(const std::string& path) {
    AreasBbsFile() = path;
}
void SetDefaultZone(uint16_t zone) {
    DefaultZone() = zone != 0 ? zone : 1;
}
void SetFileRetries(uint16_t retries) {
    FileRetries() = retries;
}
uint16_t GetFileRetries() {
    return FileRetries();
}

bool CreateAreaObject(const std::string& id, AreaPtr& area) {
    area.reset();
    std::string resolved = id;
    bool echomail = false;
    if (!resolved.empty() && UpperChar(resolved[0]) == 'T') {
        resolved = LookupAreaId(resolved.substr(1), "");
        echomail = true;
    }
    if (resolved.empty()) return false;
    switch (UpperChar(resolved[0])) {
        case 'H':
            area = std::make_unique<HudsonArea>();
            break;
        case 'S':
            area = std::make_unique<SquishArea>();
            break;
        case 'F': {
            auto fido = std::make_unique<FidoArea>();
            fido->SetDefaultZone(DefaultZone());
            area = std::move(fido);
            break;
        }
        case 'J':
            area = std::make_unique<JamArea>();
            break;
        default:
            return false;
    }
    area->SetAreaPath(resolved.substr(1));
    area->SetAreaKind(echomail ? kEchomailArea : kLocalArea);
    area->SetRetries(FileRetries());
    return true;
}

namespace {

// Where an id's files are on disk, to ask the file system about them.
struct AreaPlace {
    char format = 0;   // 'F', 'H', 'J', 'S'; 0 for an id of no format
    std::string path;  // the id's path (no format letter)
    std::string tag;   // the echo tag of a T id
};

AreaPlace PlaceOf(const std::string& id) {
    AreaPlace place;
    std::string resolved = id;
    if (!resolved.empty() && UpperChar(resolved[0]) == 'T') {
        place.tag = resolved.substr(1);
        resolved = LookupAreaId(place.tag, "");
    }
    if (resolved.empty()) return place;
    place.format = UpperChar(resolved[0]);
    place.path = resolved.substr(1);
    return place;
}

// The Hudson board of a path ("005/var/hudson"), and the base directory.
int32_t HudsonBoard(const std::string& path, std::string& dir) {
    std::size_t digits = 0;
    while (digits < path.size() && path[digits] >= '0' && path[digits] <= '9') ++digits;
    dir = path.substr(digits);
    std::string number = TrimLeftChar(path.substr(0, digits), '0');
    return number.size() > 3 ? 1000 : StrToIntOrZero(number);
}

// The directory the area lives in and, for a base, the file that names it.
void AreaFiles(const AreaPlace& place, std::string& dir, std::string& file) {
    file.clear();
    if (place.format == 'F') {
        dir = place.path;
    } else if (place.format == 'H') {
        HudsonBoard(place.path, dir);
        file = (dir.empty() || dir.back() == '/' || dir.back() == '\\' ? dir : dir + "/") +
               "msginfo.bbs";
    } else {
        file = place.path + (place.format == 'J' ? ".jhr" : ".sqd");
        std::size_t slash = place.path.find_last_of("/\\");
        dir = slash == std::string::npos ? std::string(".") : place.path.substr(0, slash + 1);
    }
    if (dir.empty()) dir = ".";
}

// What the file system says against using the area: its directory, then its
// main file; OK when it says nothing.
Status ProbeArea(const AreaPlace& place, const std::string& operation, bool forWriting,
                 bool mayBeMissing) {
    std::string dir, file;
    AreaFiles(place, dir, file);
    if (int e = PathProblem(dir, true, forWriting); e != 0 && !(mayBeMissing && e == ENOENT))
        return Status::FromErrno(e, operation, dir);
    if (!file.empty())
        if (int e = PathProblem(file, false, forWriting); e != 0 && !(mayBeMissing && e == ENOENT))
            return Status::FromErrno(e, operation, file);
    return Status::OK();
}

// Why an id names no area object.
Status NoArea(const std::string& id, const AreaPlace& place) {
    if (!place.tag.empty() || (!id.empty() && UpperChar(id[0]) == 'T')) {
        // A list that could not be read names no area either; say why.
        if (!ListReadFailure().ok()) return ListReadFailure();
        return Status::Error(ErrorCode::kNotFound, "look up", AreasBbsFile(),
                             "no area with tag " + UpperStr(place.tag));
    }
    if (id.empty())
        return Status::Error(ErrorCode::kInvalid, "open", "",
                             "no area id (a Hudson board outside 1-200 or without HUDSON, a base "
                             "format this program does not read, or none set)");
    return Status::Error(ErrorCode::kInvalid, "open", id,
                         "not an area id (F, H, J, S or T and a path)");
}

// Why the area failed to open or be created: its format's account, the
// board, or the file system's.
Status WhyNotOpened(MsgArea& area, const AreaPlace& place, AreaAccess mode, const char* operation,
                    Status failure) {
    // The format's own account, unless it knows no more than a result code.
    if (Status own = area.LastStatus(); !own.ok() && (own.osError() != 0 || !own.detail().empty()))
        return own;
    // What the system said of the operation itself outweighs a look at the
    // path afterwards (a directory that could not be made is missing).
    if (failure.osError() != 0) return failure;
    if (place.format == 'H') {
        std::string dir;
        int32_t board = HudsonBoard(place.path, dir);
        if (board < 1 || board > 200)
            return Status::Error(
                ErrorCode::kInvalid, operation, place.path,
                "board " + std::to_string(board) + ": a Hudson base has boards 1 to 200");
    }
    if (Status probe = ProbeArea(place, operation, mode != AreaAccess::kForReading, false);
        !probe.ok())
        return probe;
    return failure;
}

}  // namespace

Status OpenArea(const std::string& id, AreaAccess mode, AreaPtr& area, bool* created) {
    if (created != nullptr) *created = false;
    const AreaPlace place = PlaceOf(id);
    if (!CreateAreaObject(id, area)) return NoArea(id, place);
    if (mode == AreaAccess::kForReading) area->SetReadOnly(true);
    if (mode == AreaAccess::kCreateMissing && !area->AreaExists()) {
        if (Status st = area->CreateArea(0, 0); !st.ok()) {
            Status why = WhyNotOpened(*area, place, mode, "create", st);
            DisposeMsgArea(area);
            return why;
        }
        if (created != nullptr) *created = true;
    }
    Status opened = area->OpenArea();
    if (opened.ok()) return opened;
    Status why = WhyNotOpened(*area, place, mode, "open", opened);
    DisposeMsgArea(area);
    return why;
}

// An errno value by which the file system refuses an access (permission
// denied, a read-only mount).
static bool IsRefusal(int e) {
    return e == EACCES || e == EPERM || e == EROFS;
}

Status ExplainAreaFailure(const std::string& id, MsgArea& area, Status failure, bool forWriting) {
    if (failure.ok() || failure.osError() != 0) return failure;
    if (failure.Is(ErrorCode::kDamaged)) {
        // A message file the format could not open whole, because the job
        // may not write it or its directory, is refused, not damaged.
        if (!failure.file().empty())
            if (int e = PathProblem(failure.file(), false, forWriting); IsRefusal(e))
                return Status::FromErrno(e, failure.operation(), failure.file());
        Status probe = ProbeArea(PlaceOf(id), failure.operation(), forWriting, false);
        return IsRefusal(probe.osError()) ? probe : failure;
    }
    if (Status own = area.LastStatus(); !own.ok() && failure.Is(ErrorCode::kIoError)) return own;
    if (!failure.Is(ErrorCode::kIoError) && !failure.Is(ErrorCode::kAccessDenied)) return failure;
    Status probe = ProbeArea(PlaceOf(id), failure.operation(), forWriting, false);
    return probe.ok() ? failure : probe;
}

bool OpenMsgArea(const std::string& id, AreaPtr& area) {
    return OpenArea(id, AreaAccess::kExisting, area).ok();
}

bool OpenMsgAreaForReading(const std::string& id, AreaPtr& area) {
    return OpenArea(id, AreaAccess::kForReading, area).ok();
}

bool OpenOrCreateMsgArea(const std::string& id, AreaPtr& area) {
    return OpenArea(id, AreaAccess::kCreateMissing, area).ok();
}

bool CloseMsgArea(AreaPtr& area) {
    if (!area) return false;
    bool ok = area->CloseArea().ok();
    area.reset();
    return ok;
}

void DisposeMsgArea(AreaPtr& area) {
    area.reset();
}

void ParseAreasBbsLine(const std::string& rawLine, std::string& tag, std::string& id) {
    tag.clear();
    id.clear();
    std::string line = rawLine.substr(0, rawLine.find(';'));
    line = TrimLeftChar(line, ' ');
    std::size_t space = line.find(' ');
    if (space == std::string::npos) return;
    // The location keeps the letter case the sysop typed: on Linux it is a
    // path, and only the format letters are read without regard to case.
    std::string location = line.substr(0, space);
    std::string rest = TrimLeftChar(line.substr(space + 1), ' ');
    std::string word = rest.substr(0, rest.find(' '));
    if (word.empty() || word == "!") return;
    tag = UpperStr(word);

    if (IsDecimal(location)) {
        // Board numbers are padded to three digits, never cut.
        std::string digits = TrimLeftChar(location, '0');
        int32_t board = digits.size() > 3 ? 0 : StrToIntOrZero(digits);
        if (!HudsonBaseDir().empty() && board >= 1 && board <= 200) {
            unsigned width = location.size() > 3 ? static_cast<unsigned>(location.size()) : 3;
            id = "H" + PadLeft(location, '0', width) + HudsonBaseDir();
        }
        return;
    }
    char first = UpperChar(location[0]);
    bool driveLetter = location.size() >= 2 && location[1] == ':';
    if (location[0] == '$') {
        id = "S" + location.substr(1);
    } else if (first == 'J' && !driveLetter) {
        id = "J" + location.substr(1);
    } else if (first == 'G' && !driveLetter) {
        // A base format this program does not read: the tag stays, no id.
    } else {
        id = "F" + location;
    }
}

void AreasBbsReader::ParseLine(const std::string& line, std::string& tag, std::string& id) {
    if (!pastFirstLine_) {
        std::string content = line.substr(0, line.find(';'));
        if (content.find_first_not_of(" \t") != std::string::npos) {
            pastFirstLine_ = true;
            if (content.find('!') != std::string::npos) {
                tag.clear();
                id.clear();
                return;
            }
        }
    }
    ParseAreasBbsLine(line, tag, id);
}

bool AreasBbsReader::NextArea(TextFile& file, std::string& line, std::string& tag,
                              std::string& id) {
    while (file.ReadLine(line)) {
        ParseLine(line, tag, id);
        if (!tag.empty()) return true;
    }
    return false;
}

std::string LookupAreaId(const std::string& rawTag, const std::string& path) {
    if (rawTag.empty()) return {};
    std::string wanted = UpperStr(rawTag);
    std::string file = path.empty() ? AreasBbsFile() : path;
    if (file.empty()) return {};
    TextFile text;
    IoResult opened = OpenTextShared(text, file, FileRetries());
    if (path.empty())
        ListReadFailure() = opened.ok() ? Status::OK() : opened.ToStatus("read", file);
    if (!opened.ok()) return {};
    AreasBbsReader reader;
    std::string line, tag, id;
    while (reader.NextArea(text, line, tag, id)) {
        if (tag == wanted) {
            text.Close();
            return id;
        }
    }
    text.Close();
    return {};
}

bool SameAreaId(const std::string& a, const std::string& b) {
    return SameTextIgnoreCase(a, b);
}

}  // namespace kestrel
