// The run's one settings record: defaults, then Kestrel.Cfg, then switches.
// Complete before the first job runs and read-only from then on.
#pragma once

#include <cstdint>
#include <string>

#include "app/Console.h"
#include "common/Address.h"
#include "common/Status.h"
#include "common/platform/Open.h"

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
    std::string Charset;  // CHRS kludge value for 8-bit text that is not UTF-8, e.g. "CP866 2"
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
    // Attempts on a file another program holds, and the lock wait in 55 ms
    // pauses, for every file the run opens.
    uint16_t RetryCount = kDefaultRetryCount;
    bool DoVerify = false;      // /V
    bool DoRepair = false;      // /R
    bool RepairDryRun = false;  // /RN: say what /R would do
    bool DoList = false;        // /L
    bool ListTabs = false;      // /LT: tab-separated
    bool OutputIsTerminal = false;
};

// The jobs, in the order the run sequence calls them. Each reads the run's
// settings, prints to console, and answers how it ended: OK, or the first
// failure it reported (what it could do, it still did).
Status VerifyBases(const Settings& settings, Console& console);             // /V
Status RepairBases(const Settings& settings, Console& console);             // /R, /RN
Status ListAreas(const Settings& settings, Console& console);               // /L, /LT
Status ConvertAreas(const Settings& settings, Console& console);            // /C
Status PostTextFile(const Settings& settings, Console& console);            // text file named
Status ScanPersonalMail(const Settings& settings, Console& console);        // /M
Status ImportBadMessages(const Settings& settings, Console& console);       // /B
Status ForwardAreaFixRequests(const Settings& settings, Console& console);  // /U

// Beside the AreaFix request file: the lines that are no requests, kept for
// the sysop; and what was forwarded of the requests still in the file.
std::string RejectedRequestsFile(const std::string& requestFile);
std::string ForwardJournalFile(const std::string& requestFile);

// The next MSGID serial: the clock's seconds since 1970, but always above the
// last serial handed out (by this run or an earlier one, remembered in a small
// file in programDir, opened with retries attempts), so no two messages share one.
uint32_t NextMsgIdSerial(const std::string& programDir, uint16_t retries);

}  // namespace kestrel
