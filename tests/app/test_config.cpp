#include <gtest/gtest.h>

#include <cstdio>

#include "app/RunSequence.h"
#include "app/Settings.h"
#include "support/TempDir.h"

namespace kestrel {
namespace {

using testing::TempDir;
using testing::WriteBytes;

// Reads a configuration file and returns what was printed.
std::string ReadConfigText(const TempDir& home, const std::string& text) {
    WriteBytes(home / "Kestrel.Cfg", text);
    TheSettings() = Settings();
    TheSettings().ProgramDir = home.path() + "/";
    ::testing::internal::CaptureStdout();
    ReadConfig();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

TEST(ReadConfig, KeywordsAndValues) {
    TempDir home;
    std::string out = ReadConfigText(home,
                                     "address 2:5/7\r\n"
                                     "SYSOP    John Smith  \n"
                                     "AreasBbs /etc/fido/Areas.Bbs\n"
                                     "HUDSON /var/hudson\n"
                                     "NETMAIL F/var/net\n"
                                     "SYSTEM My Node\n"
                                     "PERSONALAREAID F/var/me\n"
                                     "BADAREAID F/var/bad\n"
                                     "NEWAREATXT /var/new.txt\n"
                                     "UPLINK 2:5/1 pass word\n"
                                     "UPLINK 2:5/9\n"
                                     "ADDRESS 9\n");
    EXPECT_EQ(out, "");
    const Settings& s = TheSettings();
    EXPECT_EQ(FormatAddress(s.OrigAddress), "2:5/9");
    EXPECT_EQ(FormatAddress(s.DestAddress), "2:5/9");
    EXPECT_EQ(s.SysopName, "John Smith  ");
    EXPECT_EQ(s.AreasBbsPath, "/etc/fido/Areas.Bbs");
    EXPECT_EQ(s.HudsonPath, "/var/hudson");
    EXPECT_EQ(s.NetmailAreaId, "F/var/net");
    EXPECT_EQ(s.SystemName, "My Node");
    EXPECT_EQ(s.PersonalAreaId, "F/var/me");
    EXPECT_EQ(s.BadAreaId, "F/var/bad");
    EXPECT_EQ(s.NewAreaFile, "/var/new.txt");
    EXPECT_EQ(FormatAddress(s.UplinkAddress),
              "2:5/1");  // the line without a subject changed nothing
    EXPECT_EQ(s.UplinkSubject, "pass word");
}

TEST(ReadConfig, UnknownLinesAreReportedAndReadingGoesOn) {
    TempDir home;
    std::string out =
        ReadConfigText(home,
                       "\n"
                       " SYSOP leading space\n"
                       "; comment\n"
                       "ADDRESS\t2:5/7\n"
                       "sysop Still Read\n" +
                           std::string(300, 'k') + "\n" + std::string("\x01\xff\x80 junk"));
    EXPECT_EQ(out,
              " * Unknown keyword \n"
              " * Unknown keyword \n"
              " * Unknown keyword ;\n"
              " * Unknown keyword ADDRESS\t2:5/7\n"
              " * Unknown keyword " +
                  std::string(255, 'K') +
                  "\n"
                  " * Unknown keyword \x01\xff\x80\n");
    EXPECT_EQ(TheSettings().SysopName, "Still Read");
}

TEST(ReadConfig, MissingFileKeepsTheDefaults) {
    TempDir home;
    TheSettings() = Settings();
    TheSettings().ProgramDir = home / "nowhere/";
    ::testing::internal::CaptureStdout();
    ReadConfig();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(TheSettings().SysopName, "Sysop");
    EXPECT_EQ(TheSettings().ToName, "All");
}

}  // namespace
}  // namespace kestrel
