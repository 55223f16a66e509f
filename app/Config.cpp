/*
 * Fills the settings from a text file of keyword and value lines in the program's directory. Each
 * line is split at its first blank, and the value is stored as text or, for node addresses, parsed
 * first. Values go straight into the caller's Settings, so a later line overrides an earlier one,
 * and what was stored before a bad line stays even when the result is false.
 */
#include <algorithm>

#include "app/Console.h"
#include "app/RunSequence.h"
#include "app/Settings.h"
#include "common/FileShare.h"
#include "common/Strings.h"

namespace kestrel {

namespace {

// An address value of the line into address, completed from its own value;
// false when it is no address.
bool StoreAddress(const std::string& text, FidoAddress& address) {
    // The same object supplies the defaults and takes the result, so an address that omits parts
    // builds on what an earlier line stored.
    return ParseAddress(text, address, address);
}

// Splits at the first blank only: "1:2/3 alpha beta" gives address 1:2/3 and subject "alpha beta".
// A value with no blank changes nothing and counts as valid.
bool StoreUplink(Settings& s, const std::string& value) {
    std::size_t space = value.find(' ');
    if (space == std::string::npos) return true;
    if (!StoreAddress(value.substr(0, space), s.UplinkAddress)) return false;
    s.UplinkSubject = value.substr(space + 1);
    return true;
}

}  // namespace

bool ReadConfig(Settings& s, Console& console) {
    const std::string name = s.ProgramDir + kConfigFileName;
    TextFile file;
    if (const IoResult opened = file.Open(name, s.RetryCount); !opened) {
        if (FileExists(name))
            console.Line(" * Configuration cannot be read: " +
                         opened.ToStatus("open", name).ToString());
        else
            console.Line(" * Configuration not found: " + name +
                         " (the program's directory, or KESTREL_HOME)");
        return false;
    }
    // A bad address clears this for good, but reading goes on, so one run reports all of them.
    bool accepted = true;
    std::string line;
    // Counting in the loop header keeps the number right when a blank or comment line is skipped
    // by continue.
    for (unsigned number = 1; file.ReadLine(line); ++number) {
        // A tab separates like a blank; a blank line and a comment line
        // (";" or "#" first) say nothing.
        std::replace(line.begin(), line.end(), '\t', ' ');
        const std::string where = name + " line " + std::to_string(number);
        std::string content = TrimLeftChar(line, ' ');
        if (content.empty() || content[0] == ';' || content[0] == '#') continue;
        std::size_t space = content.find(' ');
        std::string keyword = UpperStr(content.substr(0, space));
        // "sysop   The Host" gives keyword SYSOP and value "The Host"; a keyword standing alone
        // gives an empty value, which clears a text setting.
        std::string value = space == std::string::npos
                                ? std::string()
                                : TrimLeftChar(content.substr(space + 1), ' ');
        bool valid = true;
        if (keyword == "ADDRESS") {
            // Both addresses take the value, each completed from its own earlier parts; if the
            // first fails, the second is not tried.
            valid = StoreAddress(value, s.OrigAddress) && StoreAddress(value, s.DestAddress);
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
            valid = StoreUplink(s, value);
        } else if (keyword == "CHARSET") {
            s.Charset = value;
        } else {
            // An unknown keyword is only reported; it does not make the result false.
            console.Line(" * Unknown keyword " + keyword + ": " + where);
        }
        if (!valid) {
            console.Line(" * " + where + ": not a node address: " + line);
            accepted = false;
        }
    }
    file.Close();
    return accepted;
}

}  // namespace kestrel
