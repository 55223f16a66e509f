/*
 * Checks how ReadConfig turns the text of Kestrel.Cfg into Settings and what it prints about lines
 * it cannot use. Each test writes its file into a temporary directory or leaves it out, points
 * ProgramDir there, and lets a ConsoleBuffer collect the output. The file and ProgramDir must be
 * in place before the call. Unknown keywords are reported and passed over, while a missing file or
 * a malformed address makes the call return false.
 */
#include <gtest/gtest.h>

#include "app/Console.h"
#include "app/RunSequence.h"
#include "app/Settings.h"
#include "support/TempDir.h"

namespace kestrel {
namespace {

using testing::TempDir;
using testing::WriteBytes;

// Reads a configuration file into s and returns what was printed.
std::string ReadConfigText(const TempDir& home, const std::string& text, Settings& s) {
    WriteBytes(home / "Kestrel.Cfg", text);
    // ProgramDir carries its own trailing slash, and the file name follows it directly in the
    // paths the messages print.
    s.ProgramDir = home.path() + "/";
    ConsoleBuffer console;
    // The result is dropped here; tests that depend on it call ReadConfig themselves.
    ReadConfig(s, console);
    return console.Text();
}

// Covers the keywords in mixed case, with a CRLF line end on the first line, and repeats ADDRESS
// and UPLINK to show what a second line does to the first.
TEST(ReadConfig, KeywordsAndValues) {
    TempDir home;
    Settings s;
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
                                     "ADDRESS 9\n",
                                     s);
    EXPECT_EQ(out, "");
    // The last ADDRESS gives only the node 9; zone and net stay those of the earlier 2:5/7. The
    // destination address follows the same lines.
    EXPECT_EQ(FormatAddress(s.OrigAddress), "2:5/9");
    EXPECT_EQ(FormatAddress(s.DestAddress), "2:5/9");
    // Blanks between keyword and value are skipped, but those at the end of the line belong to the
    // value.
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
    // The subject is the whole rest of the line after the address, inner space included.
    EXPECT_EQ(s.UplinkSubject, "pass word");
}

TEST(ReadConfig, UnknownLinesAreReportedWithTheirLineAndReadingGoesOn) {
    TempDir home;
    Settings s;
    const std::string cfg = home / "Kestrel.Cfg";
    std::string out =
        ReadConfigText(home,
                       "bogus 1\n"
                       "sysop Still Read\n" +
                           std::string(300, 'k') + "\n" + std::string("\x01\xff\x80 junk"),
                       s);
    EXPECT_EQ(out, " * Unknown keyword BOGUS: " + cfg + " line 1\n" + " * Unknown keyword " +
                       std::string(255, 'K') + ": " + cfg + " line 3\n" +
                       " * Unknown keyword \x01\xff\x80: " + cfg + " line 4\n");
    EXPECT_EQ(s.SysopName, "Still Read");
}

// Blank lines, comments and tabs are how a sysop lays a file out; none of
// them is a keyword.
TEST(ReadConfig, BlankLinesCommentsAndTabsAreLayout) {
    TempDir home;
    Settings s;
    std::string out = ReadConfigText(home,
                                     "\n"
                                     "   \t \n"
                                     "; the node\n"
                                     "# the node\n"
                                     "\t; indented comment\n"
                                     "ADDRESS\t2:5/7\n"
                                     " SYSOP\t \tJohn Smith\n"
                                     "\tNETMAIL F/var/net\n",
                                     s);
    // Empty output shows that no layout line was taken for an unknown keyword.
    EXPECT_EQ(out, "");
    EXPECT_EQ(FormatAddress(s.OrigAddress), "2:5/7");
    EXPECT_EQ(s.SysopName, "John Smith");
    EXPECT_EQ(s.NetmailAreaId, "F/var/net");
}

TEST(ReadConfig, AMissingFileIsSaidWithWhereItWasLookedFor) {
    TempDir home;
    Settings s;
    // This directory is never created, so the lookup must fail.
    s.ProgramDir = home / "nowhere/";
    ConsoleBuffer console;
    EXPECT_FALSE(ReadConfig(s, console));
    // The / binds tighter than +, so the path is joined before the texts are added around it.
    EXPECT_EQ(console.Text(), " * Configuration not found: " + home / "nowhere/Kestrel.Cfg" +
                                  " (the program's directory, or KESTREL_HOME)\n");
    // After the failure the settings still hold their defaults.
    EXPECT_EQ(s.SysopName, "Sysop");
    EXPECT_EQ(s.ToName, "All");
}

// An address line that does not parse is refused with its line: a node that
// went on would write mail from the wrong address, or from none.
TEST(ReadConfig, AddressesThatDoNotParseAreRefusedWithTheirLine) {
    // The table covers text that is no address, a letter in place of the net, and numbers above
    // 65535 such as 70000. The message repeats the line as written, so a lower-case keyword stays
    // lower-case. In the last case the ADDRESS read before the bad UPLINK stays in force.
    struct Case {
        std::string text;
        bool accepted;
        std::string message;  // the refusal, after the file name
        std::string orig, uplink;
    } cases[] = {
        {"ADDRESS 2:280/5555\nUPLINK 2:280/1 pw\n", true, "", "2:280/5555", "2:280/1"},
        {"SYSOP Me\nADDRESS notanaddress\n", false,
         " line 2: not a node address: ADDRESS notanaddress", "0:0/0", "0:0/0"},
        {"ADDRESS 99999:1/1\n", false, " line 1: not a node address: ADDRESS 99999:1/1", "0:0/0",
         "0:0/0"},
        {"address 2:280/70000\n", false, " line 1: not a node address: address 2:280/70000",
         "0:0/0", "0:0/0"},
        {"ADDRESS 2:280/5555\nUPLINK 2:x/1 pw\n", false,
         " line 2: not a node address: UPLINK 2:x/1 pw", "2:280/5555", "0:0/0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        TempDir home;
        WriteBytes(home / "Kestrel.Cfg", c.text);
        // Fresh settings for each case make 0:0/0 mean that the address was never set.
        Settings s;
        s.ProgramDir = home.path() + "/";
        ConsoleBuffer console;
        EXPECT_EQ(ReadConfig(s, console), c.accepted);
        std::string name = home / "Kestrel.Cfg";
        EXPECT_EQ(console.Text(), c.accepted ? "" : " * " + name + c.message + "\n");
        EXPECT_EQ(FormatAddress(s.OrigAddress), c.orig);
        EXPECT_EQ(FormatAddress(s.UplinkAddress), c.uplink);
    }
}

}  // namespace
}  // namespace kestrel
