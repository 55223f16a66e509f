#include "app/RunSequence.h"

#include "app/Console.h"
#include "app/Settings.h"
#include "area/AreaFactory.h"
#include "common/FileShare.h"
#include "common/Strings.h"

namespace kestrel {

Settings& TheSettings() {
    static Settings settings;
    return settings;
}

namespace {

void PrintBanner(const Settings& s) {
    OutLine("");
    OutLine(s.Banner + "; Msg-Base utility");
    OutLine(
        "Posts, converts, gathers and imports FidoNet mail in *.MSG, Hudson, JAM and Squish areas");
    OutLine("");
}

void PrintUsage(const std::string& program) {
    OutLine(" * Usage: " + program + " [TextFile] [/C] [Optional paramaters]");
    OutLine("    /FFrom_Name        /TTo_Name            /SSubject_Line");
    OutLine("    /OOrigAddr         /DDestAddr           /AAreaTAG");
    OutLine("    /E = Erase File    /HHudsonPath         /C = Convert Msg Base");
    OutLine("    /M = Scan Personal /B = Import bad      /U = Fwd AFIX");
}

}  // namespace

void DeriveSysopNames() {
    Settings& s = TheSettings();
    s.SysopUpper = UpperStr(s.SysopName);
    std::size_t space = s.SysopUpper.find(' ');
    if (space == std::string::npos)
        s.SysopSwapped = s.SysopUpper;
    else
        s.SysopSwapped =
            CutTo(s.SysopUpper.substr(space + 1) + " " + s.SysopUpper.substr(0, space), kMaxString);
    s.FromName = CutTo(s.SysopName, 50);
}

bool ParseCommandLine(const std::vector<std::string>& params, std::string& invalid) {
    Settings& s = TheSettings();
    for (const std::string& p : params) {
        // On Linux an absolute path also begins with "/": a parameter that
        // names an existing file is the text file, not a switch.
        bool isSwitch = !p.empty() && (p[0] == '-' || (p[0] == '/' && !FileExists(p)));
        if (!isSwitch) {
            s.TextFileName = CutTo(p, kMaxString);
            continue;
        }
        if (p.size() < 2) {
            invalid = p;
            return false;
        }
        std::string value = p.substr(2);
        switch (UpperChar(p[1])) {
            case 'F':
                s.FromName = CutTo(value, 50);
                break;
            case 'T':
                s.ToName = CutTo(value, 50);
                break;
            case 'S':
                s.Subject = CutTo(value, 100);
                break;
            case 'A':
                s.PostAreaId = CutTo("T" + value, 128);
                break;
            case 'O':
                ParseAddress(CutTo(value, 128), s.DestAddress, s.OrigAddress);
                break;
            case 'D':
                ParseAddress(CutTo(value, 128), s.OrigAddress, s.DestAddress);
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
            default:
                invalid = p;
                return false;
        }
    }
    return true;
}

int RunKestrel(int argc, char** argv) {
    Settings& s = TheSettings();
    s = Settings();
    s.Banner = std::string("KESTREL v") + kVersion + "-" + "OS2";
    PrintBanner(s);
    if (argc < 2) {
        PrintUsage(argc > 0 ? argv[0] : "kestrel");
        FlushOut();
        return 1;
    }
    s.ProgramDir = ProgramDirectory();
    ReadConfig();
    DeriveSysopNames();
    std::vector<std::string> params(argv + 1, argv + argc);
    std::string invalid;
    if (!ParseCommandLine(params, invalid)) {
        OutLine("Invalid cmd line param: " + invalid);
        FlushOut();
        return 1;
    }
    if (s.PostAreaId.empty()) {
        s.PostAreaId = CutTo(s.NetmailAreaId, 128);
        s.PostKind = 2;
    } else {
        s.PostKind = 1;
    }
    if (s.Subject.empty()) s.Subject = CutTo(s.TextFileName, 100);
    SetHudsonBasePath(s.HudsonPath);
    SetAreasBbsPath(s.AreasBbsPath);

    if (s.DoConvert) ConvertAreas();
    if (!s.TextFileName.empty()) PostTextFile();
    if (s.DoPersonal && !s.PersonalAreaId.empty()) ScanPersonalMail();
    if (s.DoBadImport && !s.BadAreaId.empty()) ImportBadMessages();
    if (s.DoAreaFix && !s.NewAreaFile.empty() && !s.UplinkSubject.empty()) ForwardAreaFixRequests();
    FlushOut();
    return 0;
}

}  // namespace kestrel
