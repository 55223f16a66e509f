#include "app/Console.h"
#include "app/RunSequence.h"
#include "app/Settings.h"
#include "common/FileShare.h"
#include "common/Strings.h"

namespace kestrel {

namespace {

constexpr const char* kConfigName = "Kestrel.Cfg";

void StoreUplink(Settings& s, const std::string& value) {
    std::size_t space = value.find(' ');
    if (space == std::string::npos) return;
    ParseAddress(value.substr(0, space), s.UplinkAddress, s.UplinkAddress);
    s.UplinkSubject = value.substr(space + 1);
}

}  // namespace

void ReadConfig(Settings& s, Console& console) {
    TextFile file;
    // A missing or unreadable file leaves the defaults in force, silently.
    if (!file.Open(s.ProgramDir + kConfigName)) return;
    std::string line;
    while (file.ReadLine(line)) {
        std::size_t space = line.find(' ');
        std::string keyword = UpperStr(line.substr(0, space));
        std::string value =
            space == std::string::npos ? std::string() : TrimLeftChar(line.substr(space + 1), ' ');
        if (keyword == "ADDRESS") {
            ParseAddress(value, s.OrigAddress, s.OrigAddress);
            ParseAddress(value, s.DestAddress, s.DestAddress);
        } else if (keyword == "SYSOP") {
            s.SysopName = value;
        } else if (keyword == "AREASBBS") {
            s.AreasBbsPath = value;
        } else if (keyword == "HUDSON") {
            s.HudsonPath = value;
        } else if (keyword == "NETMAIL") {
            s.NetmailAreaId = value;
        } else if (keyword == "SYSTEM") {
            s.SystemName = value;
        } else if (keyword == "PERSONALAREAID") {
            s.PersonalAreaId = value;
        } else if (keyword == "BADAREAID") {
            s.BadAreaId = value;
        } else if (keyword == "NEWAREATXT") {
            s.NewAreaFile = value;
        } else if (keyword == "UPLINK") {
            StoreUplink(s, value);
        } else {
            console.Line(" * Unknown keyword " + keyword);
        }
    }
    file.Close();
}

}  // namespace kestrel
