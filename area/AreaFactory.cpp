#include "area/AreaFactory.h"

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

bool OpenMsgArea(const std::string& id, AreaPtr& area) {
    if (!CreateAreaObject(id, area)) return false;
    if (area->OpenArea() == 0) return true;
    DisposeMsgArea(area);
    return false;
}

bool OpenMsgAreaForReading(const std::string& id, AreaPtr& area) {
    if (!CreateAreaObject(id, area)) return false;
    area->SetReadOnly(true);
    if (area->OpenArea() == 0) return true;
    DisposeMsgArea(area);
    return false;
}

bool OpenOrCreateMsgArea(const std::string& id, AreaPtr& area) {
    if (!CreateAreaObject(id, area)) return false;
    if (!area->AreaExists() && area->CreateArea(0, 0) != 0) {
        DisposeMsgArea(area);
        return false;
    }
    if (area->OpenArea() == 0) return true;
    DisposeMsgArea(area);
    return false;
}

bool CloseMsgArea(AreaPtr& area) {
    if (!area) return false;
    bool ok = area->CloseArea() == 0;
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

std::string LookupAreaId(const std::string& rawTag, const std::string& path) {
    if (rawTag.empty()) return {};
    std::string wanted = UpperStr(rawTag);
    std::string file = path.empty() ? AreasBbsFile() : path;
    if (file.empty()) return {};
    TextFile text;
    if (!OpenTextShared(text, file, FileRetries())) return {};
    AreasBbsReader reader;
    std::string line, tag, id;
    while (text.ReadLine(line)) {
        reader.ParseLine(line, tag, id);
        if (!tag.empty() && tag == wanted) {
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
