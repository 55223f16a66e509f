// Test support for the jobs: a small node in a temporary directory, messages
// composed into and read back from areas through the factory, and the console
// output of a job as the screen (or a log shown on one) presents it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/Console.h"
#include "app/RunSequence.h"
#include "app/Settings.h"
#include "area/AreaFactory.h"
#include "common/Address.h"
#include "common/DateTime.h"
#include "support/Addresses.h"
#include "support/ScreenLines.h"
#include "support/TempDir.h"

namespace kestrel::testing {

// One message as a test writes it or reads it back.
struct TestMsg {
    std::string from = "Joe User";
    std::string to = "All";
    std::string subject = "Hello";
    std::string date = "12-22-26";
    std::string time = "12:34";
    FidoAddress orig{2, 280, 1, 0};
    FidoAddress dest{2, 280, 5555, 0};
    bool local = false;
    bool received = false;
    bool isPrivate = false;
    bool unsent = false;
    std::vector<std::string> kludges;  // handed to PutKludge before the text
    std::string text;                  // raw text bytes, CR ends a line
    uint32_t num = 0;                  // when read back
};

// Writes messages into the area id (created when missing) with the given kind;
// the numbers they got.
inline std::vector<uint32_t> WriteMessages(const std::string& id, const std::vector<TestMsg>& msgs,
                                           uint8_t kind = kLocalArea) {
    std::vector<uint32_t> nums;
    AreaPtr area;
    if (!OpenOrCreateMsgArea(id, area)) {
        ADD_FAILURE() << "cannot open " << id;
        return nums;
    }
    EXPECT_TRUE(area->LockArea());
    area->SetAreaKind(kind);
    for (const TestMsg& m : msgs) {
        MsgRecord r;
        std::string stored;
        for (const std::string& k : m.kludges) stored += k + kLineEnd;
        SplitMessageText(stored + m.text, r);
        r.dest = m.dest;
        r.orig = m.orig;
        r.from = m.from;
        r.to = m.to;
        r.subject = m.subject;
        r.written = DateTimeOfTexts(m.date, m.time);
        r.Set(msgattr::kLocal, m.local);
        r.Set(msgattr::kReceived, m.received);
        r.Set(msgattr::kPrivate, m.isPrivate);
        r.Set(msgattr::kSent, !m.unsent);
        Status st = area->WriteRecord(r);
        EXPECT_TRUE(st.ok()) << "writing into " << id << ": " << st.ToString();
        nums.push_back(area->GetMsgNum());
    }
    area->UnlockArea();
    CloseMsgArea(area);
    return nums;
}

// The whole text of the current message, byte by byte.
inline std::string RawText(MsgArea& area) {
    std::string text;
    area.RewindText();
    while (!area.AtEnd) {
        uint8_t c = area.GetChar();
        if (c == 0) break;
        text.push_back(static_cast<char>(c));
    }
    return text;
}

// Every message of an area, in area order; empty when it does not open.
inline std::vector<TestMsg> ReadMessages(const std::string& id, uint8_t kind = kLocalArea) {
    std::vector<TestMsg> msgs;
    AreaPtr area;
    if (!OpenMsgArea(id, area)) return msgs;
    area->LockArea();
    area->SetAreaKind(kind);
    area->SeekFirst(1);
    while (area->SeekFound()) {
        area->ReadHeader();
        TestMsg m;
        m.num = area->GetMsgNum();
        m.from = area->GetFrom();
        m.to = area->GetTo();
        m.subject = area->GetSubject();
        m.date = area->GetDate();
        m.time = area->GetTime();
        area->GetOrig(m.orig);
        area->GetDest(m.dest);
        m.local = area->IsLocal();
        m.received = area->IsReceived();
        m.isPrivate = area->IsPrivate();
        m.unsent = area->IsUnsent();
        m.text = RawText(*area);
        msgs.push_back(m);
        area->SeekNext();
    }
    area->UnlockArea();
    CloseMsgArea(area);
    return msgs;
}

// Messages 1 to count, each with the subject "Message n" and the text textOf(n).
template <typename TextOf>
std::vector<TestMsg> NumberedMessages(int count, TextOf textOf) {
    std::vector<TestMsg> msgs;
    for (int n = 1; n <= count; ++n) {
        TestMsg m;
        m.subject = "Message " + std::to_string(n);
        m.text = textOf(n);
        msgs.push_back(m);
    }
    return msgs;
}

// The subjects of messages, in their order.
inline std::vector<std::string> Subjects(const std::vector<TestMsg>& msgs) {
    std::vector<std::string> subjects;
    for (const TestMsg& m : msgs) subjects.push_back(m.subject);
    return subjects;
}

inline uint32_t LastReadOf(const std::string& id) {
    AreaPtr area;
    if (!OpenMsgArea(id, area)) return 0;
    uint32_t n = area->GetLastRead(0);
    CloseMsgArea(area);
    return n;
}

inline void SetLastReadOf(const std::string& id, uint32_t num) {
    AreaPtr area;
    ASSERT_TRUE(OpenMsgArea(id, area));
    area->LockArea();
    area->SetLastRead(0, num);
    area->UnlockArea();
    CloseMsgArea(area);
}

// An entry of the area list as the screen finally shows it.
inline std::string Entry(bool last, uint16_t number, const std::string& tag) {
    std::string num = std::to_string(number);
    num.insert(0, 4 - num.size(), ' ');
    return "   " + (last ? TreeCorner() : TreeTee()) + TreeLine() + num + " - " + tag;
}

// Runs the program's run sequence in this process (a test's forked child) as
// the program started in node runs with params: "@NODE" at the start of one
// stands for node's path, and the console is standard output. Its exit code,
// everything printed flushed.
inline int RunKestrelInProcess(const std::string& node, const std::vector<std::string>& params) {
    ::setenv("KESTREL_HOME", node.c_str(), 1);
    std::vector<std::string> args = {"kestrel"};
    for (std::string a : params) {
        if (a.rfind("@NODE", 0) == 0) a = node + a.substr(5);
        args.push_back(a);
    }
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    StdoutConsole console;
    const int exit = RunKestrel(static_cast<int>(argv.size()), argv.data(), console);
    std::fflush(nullptr);
    return exit;
}

// A node in a temporary directory: the program's own files at its top, the
// settings filled as the configuration file would fill them.
class JobTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Settings& s = settings;
        s.Banner = "KESTREL v1.04-OS2";
        s.ProgramDir = node.path() + "/";
        s.SysopName = "John Smith";
        s.OrigAddress = Addr(2, 280, 5555);
        s.AreasBbsPath = node / "Areas.Bbs";
        s.HudsonPath = node / "hudson/";
        s.NetmailAreaId = "F" + node / "netmail";
        s.SystemName = "Test Node";
        DeriveSysopNames(s);
        SetHudsonBasePath(s.HudsonPath);
        SetAreasBbsPath(s.AreasBbsPath);
        SetDefaultZone(s.OrigAddress.zone);
        SetFileRetries(s.RetryCount);
    }

    void TearDown() override {
        SetHudsonBasePath("");
        SetAreasBbsPath("Areas.Bbs");
        SetDefaultZone(1);
        SetFileRetries(kDefaultRetryCount);
    }

    // Sets the run's retry budget (the settings and the factory, as the run
    // sequence does), so that a file held or a lock kept gives up quickly.
    void SetRunRetries(uint16_t retries) {
        settings.RetryCount = retries;
        SetFileRetries(retries);
    }

    // Runs the job with the test's settings; what it printed. Its answer is
    // kept in lastResult.
    std::string RunJob(Status (*job)(const Settings&, Console&)) {
        ConsoleBuffer console;
        lastResult = job(settings, console);
        return console.Text();
    }

    std::string Fid(const std::string& dir) const { return "F" + node / dir; }

    TempDir node;
    Settings settings;
    Status lastResult;
};

}  // namespace kestrel::testing
