// The run's one settings record: defaults, then Kestrel.Cfg, then switches.
// Complete before the first job runs and read-only from then on.
#pragma once

#include <cstdint>
#include <string>

#include "common/Address.h"

namespace kestrel {

struct Settings {
    std::string ProgramDir;  // the program's own files live here; ends in a separator
    std::string Banner;
    std::string SysopName = "Sysop";
    std::string SysopUpper;
    std::string SysopSwapped;
    FidoAddress OrigAddress;
    FidoAddress DestAddress;
    std::string AreasBbsPath;
    std::string HudsonPath;
    std::string NetmailAreaId;
    std::string SystemName;
    std::string PersonalAreaId;
    std::string BadAreaId;
    std::string NewAreaFile;
    FidoAddress UplinkAddress;
    std::string UplinkSubject;
    std::string FromName;
    std::string ToName = "All";
    std::string Subject;
    std::string PostAreaId;
    uint8_t PostKind = 2;  // 2 netmail (no /A), 1 echomail
    std::string TextFileName;
    bool DoConvert = false;
    bool DoErase = false;
    bool DoPersonal = false;
    bool DoBadImport = false;
    bool DoAreaFix = false;
};

// The run's settings, filled by the run sequence before the jobs start.
Settings& TheSettings();

// The jobs, in the order the run sequence calls them.
void ConvertAreas();            // /C
void PostTextFile();            // text file named on the command line
void ScanPersonalMail();        // /M
void ImportBadMessages();       // /B
void ForwardAreaFixRequests();  // /U

// The next MSGID serial: the clock's seconds since 1970, but always above the
// last serial handed out (by this run or an earlier one, remembered in a small
// file in the program's directory), so no two messages share one.
uint32_t NextMsgIdSerial();

}  // namespace kestrel
