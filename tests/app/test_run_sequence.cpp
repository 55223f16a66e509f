#include <gtest/gtest.h>

#include <filesystem>

#include "app/Console.h"
#include "app/RunSequence.h"
#include "app/Settings.h"
#include "common/ExitCodes.h"
#include "support/RunProgram.h"

namespace kestrel {
namespace {

using testing::Lines;
using testing::RunProgram;
using testing::TempDir;
using testing::WriteBytes;

TEST(RunSequence, NoParametersShowUsageWithoutReadingTheConfiguration) {
    TempDir home;
    WriteBytes(home / "Kestrel.Cfg", "BOGUS line\n");
    auto r = RunProgram(KESTREL_BINARY, {}, home.path(), {{"KESTREL_HOME", home.path()}});
    EXPECT_EQ(r.exitCode, 1);
    std::vector<std::string> lines = Lines(r.out);
    ASSERT_EQ(lines.size(), 12u) << r.out;
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "KESTREL v1.04-OS2; Msg-Base utility");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], std::string(" * Usage: ") + KESTREL_BINARY +
                            " [TextFile] [/C] [Optional parameters]");
    EXPECT_EQ(lines[5], "    /FFrom_Name        /TTo_Name            /SSubject_Line");
    EXPECT_EQ(lines[6], "    /OOrigAddr         /DDestAddr           /AAreaTAG");
    EXPECT_EQ(lines[7], "    /E = Erase File    /HHudsonPath         /C = Convert Msg Base");
    EXPECT_EQ(lines[8], "    /M = Scan Personal /B = Import bad      /U = Fwd AFIX");
    EXPECT_EQ(lines[9], "    /V = Check bases   /R = Repair bases    /RN = Repair dry run");
    EXPECT_EQ(lines[10], "    /L = List areas    /LT = List, tab-separated");
    EXPECT_EQ(lines[11], "    --help = Usage     --version = Version");
}

// Whole command lines as a sysop or a cron job types them: what the run
// answers (exit code, last line) and whether the text file was posted.
TEST(RunSequence, CommandLinesThatCannotMisfire) {
    const std::string kCfg =
        "ADDRESS 2:280/5555\nSYSOP John Smith\nNETMAIL Fnet\nBOGUS line\n"
        "NEWAREATXT areas.new\nUPLINK 2:280/1 pw\n";
    const std::string kNoAddress =
        "SYSOP John Smith\nNETMAIL Fnet\nNEWAREATXT areas.new\n"
        "UPLINK 2:280/1 pw\n";
    TempDir other;  // a directory that exists, holding no report
    const std::string usage = std::string(" * Usage: ") + KESTREL_BINARY;
    struct Case {
        std::vector<std::string> args;
        std::string cfg;  // "-" for no configuration file at all
        int exitCode;
        std::string last;  // the last line printed; a usage line when it starts so
        bool posted;
    } cases[] = {
        // Paths beginning with "/": a missing report is said, never read as a switch.
        {{other / "daily.txt"}, kCfg, 1, " * Text file not found: " + other / "daily.txt", false},
        {{"/tmp/" + other.path().substr(5) + "-no/x.txt"},
         kCfg,
         1,
         " * Text file not found: /tmp/" + other.path().substr(5) + "-no/x.txt",
         false},
        {{"notice.txt", other / "x.txt"},
         kCfg,
         1,
         " * Text file not found: " + other / "x.txt",
         false},
        {{"@HOME/notice.txt"}, kCfg, 0, " * Written Msg 2 in Fnet", true},
        // A switch whose value holds a "/" stays a switch.
        {{"notice.txt", "/SDaily report/summary"}, kCfg, 0, " * Written Msg 2 in Fnet", true},
        {{"notice.txt", "/Ffoo/bar"}, kCfg, 0, " * Written Msg 2 in Fnet", true},
        {{"notice.txt", "/TMP/x"}, kCfg, 0, " * Written Msg 2 in Fnet", true},
        // Help and version, before any configuration is read.
        {{"--help"}, kCfg, 0, "    --help = Usage     --version = Version", false},
        {{"-?"}, "-", 0, "    --help = Usage     --version = Version", false},
        {{"/?"}, kCfg, 0, "    --help = Usage     --version = Version", false},
        {{"notice.txt", "-h"}, kCfg, 0, "    --help = Usage     --version = Version", false},
        {{"--version"}, "-", 0, "KESTREL v1.04-OS2; Msg-Base utility", false},
        // Addresses that do not parse are refused with the parameter.
        {{"notice.txt", "/Dgarbage"}, kCfg, 1, " * Not a node address: /Dgarbage", false},
        {{"notice.txt", "/D99999:1/1"}, kCfg, 1, " * Not a node address: /D99999:1/1", false},
        {{"notice.txt", "/O2:280/70000"}, kCfg, 1, " * Not a node address: /O2:280/70000", false},
        {{"notice.txt", "/D2:5/7.1"}, kCfg, 0, " * Written Msg 2 in Fnet", true},
        // No node address: nothing is written from 0:0/0.
        {{"notice.txt"},
         kNoAddress,
         1,
         " * No node address: set ADDRESS in @HOME/Kestrel.Cfg (zone:net/node)",
         false},
        {{"/U"},
         kNoAddress,
         1,
         " * No node address: set ADDRESS in @HOME/Kestrel.Cfg (zone:net/node)",
         false},
        {{"notice.txt", "/O2:280/5555"}, kNoAddress, 0, " * Written Msg 2 in Fnet", true},
        // No configuration: where it was looked for.
        {{"/M"},
         "-",
         1,
         " * Configuration not found: @HOME/Kestrel.Cfg (the program's directory, or KESTREL_HOME)",
         false},
        {{"notice.txt"},
         "-",
         1,
         " * Configuration not found: @HOME/Kestrel.Cfg (the program's directory, or KESTREL_HOME)",
         false},
    };
    auto expand = [](std::string text, const std::string& home) {
        for (std::size_t at; (at = text.find("@HOME")) != std::string::npos;)
            text.replace(at, 5, home);
        return text;
    };
    for (const Case& c : cases) {
        TempDir home;
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(expand(a, home.path()));
        SCOPED_TRACE(args.front());
        if (c.cfg != "-") WriteBytes(home / "Kestrel.Cfg", c.cfg);
        WriteBytes(home / "notice.txt", "A report.\n");
        WriteBytes(home / "areas.new", "2:280/7 +ECHO\n");
        auto r = RunProgram(KESTREL_BINARY, args, home.path(), {{"KESTREL_HOME", home.path()}});
        EXPECT_EQ(r.exitCode, c.exitCode) << r.out;
        std::vector<std::string> lines = Lines(r.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), expand(c.last, home.path())) << r.out;
        EXPECT_EQ(std::filesystem::exists(home / "net/2.msg"), c.posted);
        if (c.last.rfind("    --help", 0) == 0) {
            // The whole usage, and no configuration line was read.
            EXPECT_NE(r.out.find(usage + " [TextFile] [/C] [Optional parameters]\n"),
                      std::string::npos);
            EXPECT_EQ(r.out.find("Unknown keyword"), std::string::npos);
        }
        if (args.front() == "--version") {
            EXPECT_EQ(lines.size(), 1u);
        }
    }
}

TEST(RunSequence, InvalidSwitchStopsAfterTheConfigurationMessages) {
    TempDir home;
    WriteBytes(home / "Kestrel.Cfg", "bogus 1\n\nSYSOP Me\n");
    for (std::string bad : {"/Q", "-qx", "/", "-"}) {
        auto r = RunProgram(KESTREL_BINARY, {"/M", bad, "/C"}, home.path(),
                            {{"KESTREL_HOME", home.path()}});
        EXPECT_EQ(r.exitCode, 1) << bad;
        std::vector<std::string> lines = Lines(r.out);
        ASSERT_EQ(lines.size(), 6u) << r.out;
        EXPECT_EQ(lines[4], " * Unknown keyword BOGUS: " + home / "Kestrel.Cfg" + " line 1");
        EXPECT_EQ(lines[5], "Invalid cmd line param: " + bad);
    }
}

TEST(RunSequence, SwitchesWithoutTheirSettingsDoNothing) {
    TempDir home;
    WriteBytes(home / "Kestrel.Cfg", "SYSOP Me\n");
    auto r = RunProgram(KESTREL_BINARY, {"/M", "/Bx", "/U", "-c"}, home.path(),
                        {{"KESTREL_HOME", home.path()}});
    // Only the conversion job has something to say without any settings, and
    // it could not do its work.
    EXPECT_EQ(r.exitCode, kExitJobFailed);
    EXPECT_EQ(Lines(r.out).back(),
              " * Areas.Bbs not found: " + home / "Kestrel.Cfg" + ": AREASBBS is not set");
}

class SwitchParsing : public ::testing::Test {
  protected:
    bool Parse(std::vector<std::string> params) {
        std::string error;
        return ParseCommandLine(params, s, error);
    }
    Settings s;
};

TEST_F(SwitchParsing, ValuesFlagsAndPrecedence) {
    ASSERT_TRUE(Parse({"a.txt", "/FJohn", "-tBob", "/SHi there", "b.txt", "/Aecho", "/Mall", "-c",
                       "/e", "/Hhud", "/FJane"}));
    EXPECT_EQ(s.TextFileName, "b.txt");
    EXPECT_EQ(s.FromName, "Jane");
    EXPECT_EQ(s.ToName, "Bob");
    EXPECT_EQ(s.Subject, "Hi there");
    EXPECT_EQ(s.PostAreaId, "Techo");
    EXPECT_EQ(s.HudsonPath, "hud");
    EXPECT_TRUE(s.DoPersonal && s.DoConvert && s.DoErase);
    EXPECT_FALSE(s.DoBadImport || s.DoAreaFix);

    ASSERT_TRUE(Parse({"/F" + std::string(60, 'x'), "/S", "/A" + std::string(200, 't')}));
    EXPECT_EQ(s.FromName.size(), 50u);
    EXPECT_EQ(s.Subject, "");
    EXPECT_EQ(s.PostAreaId.size(), 128u);
}

TEST_F(SwitchParsing, AddressesCompleteFromEachOtherInOrder) {
    s.OrigAddress = {2, 5, 7, 0};
    s.DestAddress = {2, 5, 7, 0};
    ASSERT_TRUE(Parse({"/D100", "/O3:6/8"}));
    EXPECT_EQ(FormatAddress(s.DestAddress), "2:5/100");  // from the origin before /O
    EXPECT_EQ(FormatAddress(s.OrigAddress), "3:6/8");
    ASSERT_TRUE(Parse({"/D200"}));
    EXPECT_EQ(FormatAddress(s.DestAddress), "3:6/200");
    // An address that does not parse refuses the command line, naming it.
    std::string error;
    EXPECT_FALSE(ParseCommandLine({"/Dnonsense"}, s, error));
    EXPECT_EQ(error, " * Not a node address: /Dnonsense");
    EXPECT_EQ(FormatAddress(s.DestAddress), "3:6/200");
}

TEST(SysopNames, SwappedFormsOfTheName) {
    struct Case {
        std::string name, upper, swapped;
    } cases[] = {{"John Smith", "JOHN SMITH", "SMITH JOHN"},
                 {"John A Smith", "JOHN A SMITH", "A SMITH JOHN"},
                 {"Sysop", "SYSOP", "SYSOP"}};
    for (const Case& c : cases) {
        Settings s;
        s.SysopName = c.name;
        DeriveSysopNames(s);
        EXPECT_EQ(s.SysopUpper, c.upper);
        EXPECT_EQ(s.SysopSwapped, c.swapped);
        EXPECT_EQ(s.FromName, c.name);
    }
}

// Text from other systems reaches the console with its control bytes
// escaped; on a UTF-8 console the C1 range too, where it would be a control
// and not a letter of a code page.
TEST(ConsoleText, ControlBytesOfOtherSystemsAreShownEscaped) {
    struct Case {
        std::string text;
        bool utf8;
        std::string shown;
    } cases[] = {
        {"Re: plain subject", true, "Re: plain subject"},
        {"NE\x1b[2JWS\x07", false, "NE\\x1b[2JWS\\x07"},
        {std::string("a\0b\x7f", 4), false, "a\\x00b\\x7f"},
        {"\x9b"
         "31m \x85",
         true, "\\x9b31m \\x85"},
        {"\x9b"
         "31m \x85",
         false,
         "\x9b"
         "31m \x85"},                                        // code page letters
        {"Gr\xc3\xbc\xc3\x9f", true, "Gr\xc3\xbc\xc3\x9f"},  // UTF-8 letters stay
        {"CSI \xc2\x9b"
         "2J",
         true,
         "CSI \\xc2\\x9b"
         "2J"},  // U+009B is a control
    };
    for (const Case& c : cases) EXPECT_EQ(ShownFor(c.text, c.utf8), c.shown) << c.text;
}

// A log (standard output not a terminal) gets no carriage return: an open
// area-list entry is written once its corner is known.
TEST(ConsoleText, APlainConsoleWritesTheAreaListWithoutCarriageReturns) {
    ConsoleBuffer terminal, log;
    log.SetPlain(true);
    for (Console* c : {static_cast<Console*>(&terminal), static_cast<Console*>(&log)}) {
        c->AreaEntry(1, "ONE");
        c->AreaEntry(2, "TWO");
        c->Line(" * said under TWO");
        c->AreaEntry(3, "THREE");
        c->ProgressStart(" * Total:     1 Current: ");
        c->ProgressStep("    1 >     2");
        c->ProgressEnd(" * Moved: 1 Kept: 0", false);
        c->CloseAreaEntry();
    }
    EXPECT_NE(terminal.Text().find('\r'), std::string::npos);
    const std::string tee = TreeTee(), corner = TreeCorner(), line = TreeLine();
    EXPECT_EQ(log.Text(), "   " + tee + line + "   1 - ONE\n" + "   " + corner + line +
                              "   2 - TWO\n * said under TWO\n" + "   " + corner + line +
                              "   3 - THREE\n * Moved: 1 Kept: 0\n");
}

}  // namespace
}  // namespace kestrel
