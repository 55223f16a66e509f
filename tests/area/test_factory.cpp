/*
 * Checks the way from a line of an Areas.Bbs file to an open message base. A line is parsed into
 * an upper-case tag and an area id, which is a format letter followed by a location, and the
 * factory turns such an id into an area object. Lookup by tag joins the two, reading a file line
 * by line until a tag matches. AreasBbsReader has to see the lines of one file in order, because
 * it remembers whether the system line can still come. The Hudson path, the Areas.Bbs path and the
 * drive variables are settings shared by the whole process, so tests that set them clear them
 * again.
 */
#include <gtest/gtest.h>

#include <vector>

#include "area/AreaFactory.h"
#include "support/TempDir.h"

namespace kestrel {
namespace {

using testing::TempDir;
using testing::WriteBytes;

TEST(ParseAreasBbsLine, LocationsBecomeAreaIds) {
    SetHudsonBasePath("/srv/hudson/");
    // The start of the location picks the format letter. A board number is padded to at least
    // three digits, so 5 becomes H005 while 0005 stays as it is; 0 and 201 keep their tag but get
    // no id. A leading J means JAM unless a colon follows, when it is a drive: J:\MAIL gives F,
    // JC:\JAM gives J. An empty tag means that the line is no area.
    struct Case {
        std::string line, tag, id;
    } cases[] = {
        {"5 FOO", "FOO", "H005/srv/hudson/"},
        {"0005 FOO", "FOO", "H0005/srv/hudson/"},
        {"201 ECHO", "ECHO", ""},
        {"0 ECHO", "ECHO", ""},
        {"C:\\MSG\\NET NETMAIL 2:5/7", "NETMAIL", "FC:\\MSG\\NET"},
        {"J:\\MAIL\\ECHO ECHO", "ECHO", "FJ:\\MAIL\\ECHO"},
        {"JC:\\JAM\\ECHO ECHO", "ECHO", "JC:\\JAM\\ECHO"},
        {"$C:\\SQ\\ECHO ECHO", "ECHO", "SC:\\SQ\\ECHO"},
        {"Gbase ECHO", "ECHO", ""},
        {"G:\\msg ECHO", "ECHO", "FG:\\msg"},
        {"/var/spool/Fido/Echo  local.chat  2:5/1 ; comment", "LOCAL.CHAT",
         "F/var/spool/Fido/Echo"},
        {"   jBases/Chat chat", "CHAT", "JBases/Chat"},
        {"; just a comment", "", ""},
        {"", "", ""},
        {"nospace", "", ""},
        {"/msg/bad !", "", ""},
        {"/msg/x\tTAG", "", ""},  // a tab is part of the location
        {"/msg/x tag\there", "TAG\tHERE", "F/msg/x"},
        {std::string("/m/\x01\xff junk\x02", 11), "JUNK\x02", std::string("F/m/\x01\xff", 6)},
    };
    for (const Case& c : cases) {
        std::string tag, id;
        ParseAreasBbsLine(c.line, tag, id);
        EXPECT_EQ(tag, c.tag) << c.line;
        EXPECT_EQ(id, c.id) << c.line;
    }
    // Without a Hudson path a board number has no location, so the tag is still reported but the
    // id is empty. This also resets the setting for later tests.
    SetHudsonBasePath("");
    std::string tag, id;
    ParseAreasBbsLine("5 FOO", tag, id);
    EXPECT_EQ(tag, "FOO");
    EXPECT_EQ(id, "");
}

TEST(LookupAreaId, FirstMatchingLineWins) {
    TempDir dir;
    std::string bbs = dir / "Areas.Bbs";
    // The file mixes both kinds of line end, repeats a tag in other letter case and has a location
    // of 600 characters, which must not disturb the line after it.
    WriteBytes(bbs, "; areas\r\n/a/one ONE\r\n/a/two Two\n/a/again one\n" + std::string(600, 'x') +
                        " LONG\n/a/last LAST");
    EXPECT_EQ(LookupAreaId("one", bbs), "F/a/one");
    EXPECT_EQ(LookupAreaId("TWO", bbs), "F/a/two");
    EXPECT_EQ(LookupAreaId("LAST", bbs), "F/a/last");  // no final line end
    EXPECT_EQ(LookupAreaId("MISSING", bbs), "");
    // An empty tag matches nothing, although the comment line itself parses to an empty tag.
    EXPECT_EQ(LookupAreaId("", bbs), "");
    EXPECT_EQ(LookupAreaId("ONE", dir / "nowhere.bbs"), "");

    SetAreasBbsPath(bbs);
    AreaPtr area;
    // The letter T marks an id that holds a tag instead of a path: "one" is looked up in the file
    // set above.
    ASSERT_TRUE(CreateAreaObject("Tone", area));
    SetAreasBbsPath("");
    // With no Areas.Bbs set the tag cannot be resolved. The area still holds the object made
    // before, and the failure must clear it.
    EXPECT_FALSE(CreateAreaObject("TONE", area));
    EXPECT_EQ(area, nullptr);
}

// The areas an Areas.Bbs-style file yields: the system line (origin text,
// "!", sysop) comes first after any blank and comment lines, and is no area
// however its origin text is written; a "!" anywhere later is read as ever.
TEST(AreasBbsReader, TheSystemLineIsNeverAnArea) {
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> tags;  // TAG=id of every area line, in order
    } cases[] = {
        {"origin text with blanks",
         "Kestrel Interop Node, Somewhere ! John Smith\n/a/one ONE\n",
         {"ONE=F/a/one"}},
        {"origin text without blanks", "Kestrel ! John\r\n/a/one ONE\n", {"ONE=F/a/one"}},
        {"no blank before the mark", "Node,Somewhere!John Smith\n/a/one ONE\n", {"ONE=F/a/one"}},
        {"comments and blank lines first",
         "; Areas of the node\n\n   \n  ; more\nKestrel Interop Node ! John Smith\n/a/one ONE\n",
         {"ONE=F/a/one"}},
        {"no system line", "/a/one ONE\n/a/two TWO\n", {"ONE=F/a/one", "TWO=F/a/two"}},
        {"a mark only in a comment is no system line",
         "/a/one ONE ; Node ! Sysop\n/a/two TWO\n",
         {"ONE=F/a/one", "TWO=F/a/two"}},
        {"a later mark is an ordinary line",
         "Node ! Sysop\n/a/one ONE\nInterop Node ! Sysop\n/a/bad !\n",
         {"ONE=F/a/one", "NODE=FInterop"}},
        {"only the system line", "Kestrel Interop Node, Somewhere ! John Smith", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> got;
        // A new reader for each text, since one that has already passed its system line would
        // treat the next file's as an ordinary line.
        AreasBbsReader reader;
        std::string tag, id;
        std::size_t start = 0;
        while (start < c.text.size()) {
            std::size_t end = c.text.find('\n', start);
            // A last line without a line end runs to the end of the text; start then moves past
            // the size and the loop stops.
            if (end == std::string::npos) end = c.text.size();
            std::string line = c.text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            reader.ParseLine(line, tag, id);
            if (!tag.empty()) got.push_back(tag + "=" + id);
            start = end + 1;
        }
        EXPECT_EQ(got, c.tags);

        // Every lookup by tag reads the file the same way.
        TempDir dir;
        WriteBytes(dir / "Areas.Bbs", c.text);
        // Read as an ordinary line, "Kestrel Interop Node" would be location Kestrel with tag
        // INTEROP, so an answer here would mean that the system line was taken for an area.
        EXPECT_EQ(LookupAreaId("KESTREL", dir / "Areas.Bbs"), "");
        EXPECT_EQ(LookupAreaId("INTEROP", dir / "Areas.Bbs"), "");
        EXPECT_EQ(LookupAreaId("ONE", dir / "Areas.Bbs"), c.tags.empty() ? "" : "F/a/one");
    }
}

TEST(AreaFactory, OpensAndCreatesMsgDirectories) {
    TempDir dir;
    AreaPtr area;
    EXPECT_FALSE(CreateAreaObject("", area));
    EXPECT_FALSE(CreateAreaObject("X/somewhere", area));
    // OpenMsgArea does not create a missing directory, while OpenOrCreateMsgArea below makes both
    // missing levels and accepts the format letter in lower case.
    EXPECT_FALSE(OpenMsgArea("F" + (dir / "net"), area));
    EXPECT_EQ(area, nullptr);
    ASSERT_TRUE(OpenOrCreateMsgArea("f" + (dir / "net/deeper"), area));
    MsgRecord m;
    m.from = "Someone";
    ASSERT_TRUE(area->WriteRecord(m).ok());
    EXPECT_TRUE(CloseMsgArea(area));
    EXPECT_EQ(area, nullptr);
    // The first close set the pointer to null, and closing a null area reports false.
    EXPECT_FALSE(CloseMsgArea(area));
    ASSERT_TRUE(OpenMsgArea("F" + (dir / "NET/Deeper"), area));  // letter case of the path ignored
    area->SeekFirst(1);
    area->ReadHeader();
    EXPECT_EQ(area->GetFrom(), "Someone");
    CloseMsgArea(area);
}

TEST(AreaFactory, DriveLettersMapThroughTheEnvironment) {
    TempDir dir;
    ::setenv("KESTREL_DRIVE_Q", dir.path().c_str(), 1);
    AreaPtr area;
    // Q: is replaced by the directory in KESTREL_DRIVE_Q and backslashes become separators, giving
    // MSG/NET below it. Once the variable is gone the same id is refused.
    ASSERT_TRUE(OpenOrCreateMsgArea("FQ:\\MSG\\NET", area));
    CloseMsgArea(area);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "MSG/NET"));
    ::unsetenv("KESTREL_DRIVE_Q");
    EXPECT_FALSE(OpenOrCreateMsgArea("FQ:\\MSG\\NET", area));
}

TEST(SameAreaId, ComparesWithoutLetterCase) {
    EXPECT_TRUE(SameAreaId("F/srv/Net", "f/SRV/net"));
    // The whole id has to match; one being the beginning of the other is not enough.
    EXPECT_FALSE(SameAreaId("F/srv/net", "F/srv/net2"));
}

}  // namespace
}  // namespace kestrel
