#include <gtest/gtest.h>

#include "area/AreaFactory.h"
#include "support/TempDir.h"

namespace kestrel {
namespace {

using testing::TempDir;
using testing::WriteBytes;

TEST(ParseAreasBbsLine, LocationsBecomeAreaIds) {
    SetHudsonBasePath("/srv/hudson/");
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
    SetHudsonBasePath("");
    std::string tag, id;
    ParseAreasBbsLine("5 FOO", tag, id);
    EXPECT_EQ(tag, "FOO");
    EXPECT_EQ(id, "");
}

TEST(LookupAreaId, FirstMatchingLineWins) {
    TempDir dir;
    std::string bbs = dir / "Areas.Bbs";
    WriteBytes(bbs, "; areas\r\n/a/one ONE\r\n/a/two Two\n/a/again one\n" + std::string(600, 'x') +
                        " LONG\n/a/last LAST");
    EXPECT_EQ(LookupAreaId("one", bbs), "F/a/one");
    EXPECT_EQ(LookupAreaId("TWO", bbs), "F/a/two");
    EXPECT_EQ(LookupAreaId("LAST", bbs), "F/a/last");  // no final line end
    EXPECT_EQ(LookupAreaId("MISSING", bbs), "");
    EXPECT_EQ(LookupAreaId("", bbs), "");
    EXPECT_EQ(LookupAreaId("ONE", dir / "nowhere.bbs"), "");

    SetAreasBbsPath(bbs);
    AreaPtr area;
    ASSERT_TRUE(CreateAreaObject("Tone", area));
    SetAreasBbsPath("");
    EXPECT_FALSE(CreateAreaObject("TONE", area));
    EXPECT_EQ(area, nullptr);
}

TEST(AreaFactory, OpensAndCreatesMsgDirectories) {
    TempDir dir;
    AreaPtr area;
    EXPECT_FALSE(CreateAreaObject("", area));
    EXPECT_FALSE(CreateAreaObject("X/somewhere", area));
    EXPECT_FALSE(OpenMsgArea("F" + (dir / "net"), area));
    EXPECT_EQ(area, nullptr);
    ASSERT_TRUE(OpenOrCreateMsgArea("f" + (dir / "net/deeper"), area));
    area->NewMsg();
    area->SetFrom("Someone");
    ASSERT_EQ(area->WriteMsg(), 0);
    EXPECT_TRUE(CloseMsgArea(area));
    EXPECT_EQ(area, nullptr);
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
    ASSERT_TRUE(OpenOrCreateMsgArea("FQ:\\MSG\\NET", area));
    CloseMsgArea(area);
    EXPECT_TRUE(std::filesystem::is_directory(dir / "MSG/NET"));
    ::unsetenv("KESTREL_DRIVE_Q");
    EXPECT_FALSE(OpenOrCreateMsgArea("FQ:\\MSG\\NET", area));
}

TEST(SameAreaId, ComparesWithoutLetterCase) {
    EXPECT_TRUE(SameAreaId("F/srv/Net", "f/SRV/net"));
    EXPECT_FALSE(SameAreaId("F/srv/net", "F/srv/net2"));
}

}  // namespace
}  // namespace kestrel
