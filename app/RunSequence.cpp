#include "app/RunSequence.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "app/Console.h"
#include "app/MoveBatch.h"
#include "app/Settings.h"
#include "app/StopSignals.h"
#include "area/AreaFactory.h"
#include "common/ExitCodes.h"
#include "common/FileShare.h"
#include "common/Strings.h"

namespace kestrel {

namespace {

void PrintBanner(const Settings& s, Console& console) {
    console.Line("");
    console.Line(s.Banner + "; Msg-Base utility");
    console.Line(
        "Posts, converts, gathers and imports FidoNet mail in *.MSG, Hudson, JAM and Squish areas");
    console.Line("");
}

void PrintUsage(const std::string& program, Console& console) {
    console.Line(" * Usage: " + program + " [TextFile] [/C] [Optional parameters]");
    console.Line("    /FFrom_Name        /TTo_Name            /SSubject_Line");
    console.Line("    /OOrigAddr         /DDestAddr           /AAreaTAG");
    console.Line("    /E = Erase File    /HHudsonPath         /C = Convert Msg Base");
    console.Line("    /M = Scan Personal /B = Import bad      /U = Fwd AFIX");
    console.Line("    /V = Check bases   /R = Repair bases    /RN = Repair dry run");
    console.Line("    /L = List areas    /LT = List, tab-separated");
    console.Line("    --help = Usage     --version = Version");
}

bool IsHelpRequest(const std::string& p) {
    return p == "--help" || p == "-?" || p == "/?" || p == "-h";
}

// On Linux an absolute path begins with "/" like a switch. A parameter that
// names an existing file is the text file; so is one whose part before its
// second "/" names an existing directory (/tmp/x.txt, /var/spool/...), file
// or not, so that a missing report is said instead of being read as /T or
// /V. A switch whose value merely holds a "/" stays a switch: in
// "/SDaily report/summary" the part "/SDaily report" names no directory.
bool IsPathParameter(const std::string& p) {
    if (p.empty() || p[0] != '/') return false;
    if (FileExists(p)) return true;
    std::size_t second = p.find('/', 1);
    return second != std::string::npos && second > 1 && DirExistsAsTyped(p.substr(0, second));
}

// An address switch's value into address, completed from base; false (and
// the message) when it is no address.
bool ParseAddressSwitch(const std::string& p, const FidoAddress& base, FidoAddress& address,
                        std::string& error) {
    if (ParseAddress(CutTo(p.substr(2), 128), base, address)) return true;
    error = " * Not a node address: " + p;
    return false;
}

}  // namespace

void DeriveSysopNames(Settings& s) {
    s.SysopUpper = UpperStr(s.SysopName);
    std::size_t space = s.SysopUpper.find(' ');
    if (space == std::string::npos)
        s.SysopSwapped = s.SysopUpper;
    else
        s.SysopSwapped =
            CutTo(s.SysopUpper.substr(space + 1) + " " + s.SysopUpper.substr(0, space), kMaxString);
    s.FromName = CutTo(s.SysopName, kSwitchNameChars);
}

bool ParseCommandLine(const std::vector<std::string>& params, Settings& s, std::string& error) {
    for (const std::string& p : params) {
        bool isSwitch = !p.empty() && (p[0] == '-' || (p[0] == '/' && !IsPathParameter(p)));
        if (!isSwitch) {
            if (!p.empty() && p[0] == '/' && !FileExists(p)) {
                error = " * Text file not found: " + p;
                return false;
            }
            s.TextFileName = CutTo(p, kMaxString);
            continue;
        }
        if (p.size() < 2) {
            error = "Invalid cmd line param: " + p;
            return false;
        }
        std::string value = p.substr(2);
        switch (UpperChar(p[1])) {
            case 'F':
                s.FromName = CutTo(value, kSwitchNameChars);
                break;
            case 'T':
                s.ToName = CutTo(value, kSwitchNameChars);
                break;
            case 'S':
                s.Subject = CutTo(value, kSwitchSubjectChars);
                break;
            case 'A':
                s.PostAreaId = CutTo("T" + value, 128);
                break;
            case 'O':
                if (!ParseAddressSwitch(p, s.DestAddress, s.OrigAddress, error)) return false;
                break;
            case 'D':
                if (!ParseAddressSwitch(p, s.OrigAddress, s.DestAddress, error)) return false;
                break;
            case 'H':
                s.HudsonPath = CutTo(value, 128);
                break;
            case 'E':
                s.DoErase = true;
                break;
            case 'M':
                s.DoPersonal = true;
                break;
            case 'B':
                s.DoBadImport = true;
                break;
            case 'U':
                s.DoAreaFix = true;
                break;
            case 'C':
                s.DoConvert = true;
                break;
            case 'V':
                if (!value.empty()) {
                    error = "Invalid cmd line param: " + p;
                    return false;
                }
                s.DoVerify = true;
                break;
            case 'R':
                if (!value.empty() && UpperStr(value) != "N") {
                    error = "Invalid cmd line param: " + p;
                    return false;
                }
                s.DoRepair = true;
                s.RepairDryRun = s.RepairDryRun || !value.empty();
                break;
            case 'L':
                if (!value.empty() && UpperStr(value) != "T") {
                    error = "Invalid cmd line param: " + p;
                    return false;
                }
                s.DoList = true;
                s.ListTabs = s.ListTabs || !value.empty();
                break;
            default:
                error = "Invalid cmd line param: " + p;
                return false;
        }
    }
    return true;
}

int RunKestrel(int argc, char** argv, Console& console) {
    Settings s;
    s.Banner = std::string("KESTREL v") + kVersion + "-" + "OS2";
    const std::string program = argc > 0 ? argv[0] : "kestrel";
    std::vector<std::string> params(argv + std::min(argc, 1), argv + argc);
    if (std::find(params.begin(), params.end(), "--version") != params.end()) {
        console.Line(s.Banner + "; Msg-Base utility");
        console.Flush();
        return kExitOk;
    }
    PrintBanner(s, console);
    bool help = std::any_of(params.begin(), params.end(), IsHelpRequest);
    if (params.empty() || help) {
        PrintUsage(program, console);
        console.Flush();
        return help ? kExitOk : kExitUsage;
    }
    s.ProgramDir = ProgramDirectory();
    if (!ReadConfig(s, console)) {
        console.Flush();
        return kExitUsage;
    }
    DeriveSysopNames(s);
    std::string error;
    if (!ParseCommandLine(params, s, error)) {
        console.Line(error);
        console.Flush();
        return kExitUsage;
    }
    if (s.PostAreaId.empty()) {
        s.PostAreaId = CutTo(s.NetmailAreaId, 128);
        s.PostKind = 2;
    } else {
        s.PostKind = 1;
    }
    if (s.Subject.empty()) s.Subject = CutTo(s.TextFileName, kSwitchSubjectChars);
    bool postRuns = !s.TextFileName.empty();
    bool areaFixRuns = s.DoAreaFix && !s.NewAreaFile.empty() && !s.UplinkSubject.empty();
    if ((postRuns || areaFixRuns) && !IsNodeAddress(s.OrigAddress)) {
        // Mail from 0:0/0 reaches nobody and cannot be answered.
        console.Line(" * No node address: set ADDRESS in " + s.ProgramDir + kConfigFileName +
                     " (zone:net/node)");
        console.Flush();
        return kExitUsage;
    }
    SetHudsonBasePath(s.HudsonPath);
    SetAreasBbsPath(s.AreasBbsPath);
    SetDefaultZone(s.OrigAddress.zone);
    SetFileRetries(s.RetryCount);

    s.OutputIsTerminal = isatty(STDOUT_FILENO) != 0;

    // Each job has printed its own failures; the run goes on to the next job.
    // The exit code says that one of them left work undone, and a check that
    // found a damaged base says so apart, for a cron line to alert. A failure
    // the operating system reported (a write or flush that failed) ends the
    // run with the exit code of a fatal I/O error, and a signal that asked to
    // stop ends it once the job in hand has returned, with 128 + its number.
    bool damaged = false;
    bool failed = false;
    bool fatal = false;
    auto note = [&failed, &fatal](const Status& st) {
        failed = failed || !st.ok();
        fatal = fatal || IsDiskFailure(st);
    };
    auto goOn = [&fatal] { return !fatal && !StopRequested(); };
    if (s.DoVerify && goOn()) {
        Status st = VerifyBases(s, console);
        damaged = st.Is(ErrorCode::kDamaged);
        note(st);
    }
    if (s.DoRepair && goOn()) note(RepairBases(s, console));
    if (s.DoList && goOn()) note(ListAreas(s, console));
    if (s.DoConvert && goOn()) note(ConvertAreas(s, console));
    if (!s.TextFileName.empty() && goOn()) note(PostTextFile(s, console));
    if (s.DoPersonal && !s.PersonalAreaId.empty() && goOn()) note(ScanPersonalMail(s, console));
    if (s.DoBadImport && !s.BadAreaId.empty() && goOn()) note(ImportBadMessages(s, console));
    if (areaFixRuns && goOn()) note(ForwardAreaFixRequests(s, console));
    console.Flush();
    if (StopRequested()) return StoppedExitCode(StopSignalReceived());
    if (fatal) return kFatalIoExitCode;
    return damaged ? kExitBaseDamaged : failed ? kExitJobFailed : kExitOk;
}

}  // namespace kestrel
