#include "app/RunSequence.h"

#include "app/Console.h"
#include "app/Settings.h"
#include "area/AreaFactory.h"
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
    console.Line(" * Usage: " + program + " [TextFile] [/C] [Optional paramaters]");
    console.Line("    /FFrom_Name        /TTo_Name            /SSubject_Line");
    console.Line("    /OOrigAddr         /DDestAddr           /AAreaTAG");
    console.Line("    /E = Erase File    /HHudsonPath         /C = Convert Msg Base");
    console.Line("    /M = Scan Personal /B = Import bad      /U = Fwd AFIX");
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
    s.FromName = CutTo(s.SysopName, 50);
}

bool ParseCommandLine(const std::vector<std::string>& params, Settings& s, std::string& invalid) {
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

int RunKestrel(int argc, char** argv, Console& console) {
    Settings s;
    s.Banner = std::string("KESTREL v") + kVersion + "-" + "OS2";
    PrintBanner(s, console);
    if (argc < 2) {
        PrintUsage(argc > 0 ? argv[0] : "kestrel", console);
        console.Flush();
        return 1;
    }
    s.ProgramDir = ProgramDirectory();
    ReadConfig(s, console);
    DeriveSysopNames(s);
    std::vector<std::string> params(argv + 1, argv + argc);
    std::string invalid;
    if (!ParseCommandLine(params, s, invalid)) {
        console.Line("Invalid cmd line param: " + invalid);
        console.Flush();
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

    // Each job has printed its own failures; the run goes on to the next job
    // and ends with 0 whatever they answered.
    if (s.DoConvert) ConvertAreas(s, console).IgnoreError();
    if (!s.TextFileName.empty()) PostTextFile(s, console).IgnoreError();
    if (s.DoPersonal && !s.PersonalAreaId.empty()) ScanPersonalMail(s, console).IgnoreError();
    if (s.DoBadImport && !s.BadAreaId.empty()) ImportBadMessages(s, console).IgnoreError();
    if (s.DoAreaFix && !s.NewAreaFile.empty() && !s.UplinkSubject.empty())
        ForwardAreaFixRequests(s, console).IgnoreError();
    console.Flush();
    return 0;
}

}  // namespace kestrel
