#include <gtest/gtest.h>

#include "app/RunSequence.h"
#include "app/Settings.h"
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
    ASSERT_EQ(lines.size(), 9u) << r.out;
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "KESTREL v1.04-OS2; Msg-Base utility");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], std::string(" * Usage: ") + KESTREL_BINARY +
                            " [TextFile] [/C] [Optional paramaters]");
    EXPECT_EQ(lines[5], "    /FFrom_Name        /TTo_Name            /SSubject_Line");
    EXPECT_EQ(lines[6], "    /OOrigAddr         /DDestAddr           /AAreaTAG");
    EXPECT_EQ(lines[7], "    /E = Erase File    /HHudsonPath         /C = Convert Msg Base");
    EXPECT_EQ(lines[8], "    /M = Scan Personal /B = Import bad      /U = Fwd AFIX");
}

TEST(RunSequence, InvalidSwitchStopsAfterTheConfigurationMessages) {
    TempDir home;
    WriteBytes(home / "Kestrel.Cfg", "bogus 1\n\nSYSOP Me\n");
    for (std::string bad : {"/Q", "-qx", "/", "-"}) {
        auto r = RunProgram(KESTREL_BINARY, {"/M", bad, "/C"}, home.path(),
                            {{"KESTREL_HOME", home.path()}});
        EXPECT_EQ(r.exitCode, 1) << bad;
        std::vector<std::string> lines = Lines(r.out);
        ASSERT_EQ(lines.size(), 7u) << r.out;
        EXPECT_EQ(lines[4], " * Unknown keyword BOGUS");
        EXPECT_EQ(lines[5], " * Unknown keyword ");
        EXPECT_EQ(lines[6], "Invalid cmd line param: " + bad);
    }
}

TEST(RunSequence, SwitchesWithoutTheirSettingsDoNothing) {
    TempDir home;
    auto r = RunProgram(KESTREL_BINARY, {"/M", "/Bx", "/U", "-c"}, home.path(),
                        {{"KESTREL_HOME", home.path()}});
    EXPECT_EQ(r.exitCode, 0);
    // Only the conversion job has something to say without any settings.
    EXPECT_EQ(Lines(r.out).back(), " * Areas.Bbs not found");
}

class SwitchParsing : public ::testing::Test {
  protected:
    bool Parse(std::vector<std::string> params) {
        std::string invalid;
        return ParseCommandLine(params, s, invalid);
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
    ASSERT_TRUE(Parse({"/Dnonsense"}));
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

}  // namespace
}  // namespace kestrel
