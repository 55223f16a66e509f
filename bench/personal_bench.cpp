// The /M personal-mail scan over a node of many echo areas with a little
// personal mail in each. The first run copies the personal messages; the
// second finds them all known and must copy and write nothing. Each run is a
// child process: its time, its peak memory and the bytes it wrote (all of
// them console output in the second run). Two node sizes show whether the
// cost per message stays the same.
//
//   bench_personal [areas] [messages per area] [format letter F, J or S]
//   (default 200 500 J)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "BenchHarness.h"
#include "app/RunSequence.h"
#include "app/Settings.h"
#include "area/AreaFactory.h"

using namespace kestrel;
using namespace kestrel::bench;

namespace {

std::string AreaId(char format, const std::string& root, int n) {
    std::string path = root + "/areas/a" + std::to_string(n);
    return std::string(1, format) + path;
}

void FillArea(const std::string& id, int count, int personalEvery) {
    AreaPtr area;
    if (!OpenOrCreateMsgArea(id, area)) Fail("cannot create " + id);
    area->LockArea();
    area->SetAreaKind(kEchomailArea);
    static int serial = 0;
    for (int i = 0; i < count; ++i) {
        MsgRecord m;
        m.from = "Sender " + std::to_string(i);
        m.to = i % personalEvery == 0 ? "John Smith" : "All";
        m.subject = "Message " + std::to_string(i);
        m.written = DateTimeOfTexts("12-22-26", "12:00");
        m.orig = FidoAddress{2, 280, 1, 0};
        m.kludges = {"\x01MSGID: 2:280/1 " + std::to_string(10000000 + ++serial)};
        for (int line = 0; line < 10; ++line)
            m.text += "Line " + std::to_string(line) + " of an ordinary echomail message.\r";
        m.seenBy = {"SEEN-BY: 280/1 5555"};
        if (!area->WriteRecord(m).ok()) Fail("write failed in " + id);
    }
    area->UnlockArea();
    CloseMsgArea(area);
}

void Scan(const std::string& root) {
    Settings s;
    s.ProgramDir = root + "/";
    s.SysopName = "John Smith";
    s.AreasBbsPath = root + "/Areas.Bbs";
    s.NetmailAreaId = "F" + root + "/netmail";
    s.PersonalAreaId = "J" + root + "/personal";
    DeriveSysopNames(s);
    SetAreasBbsPath(s.AreasBbsPath);
    StdoutConsole console;
    // Only the time counts here; the job prints its own failures.
    ScanPersonalMail(s, console).IgnoreError();
    console.Flush();
}

void RunAt(int areas, int perArea, char format) {
    std::string root = (std::filesystem::temp_directory_path() /
                        ("kestrel-bench-personal-" + std::to_string(::getpid())))
                           .string();
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root + "/netmail");
    std::ofstream bbs(root + "/Areas.Bbs");
    for (int n = 0; n < areas; ++n) {
        std::string id = AreaId(format, root, n);
        FillArea(id, perArea, 100);
        // Areas.Bbs spells JAM bases with their letter and Squish bases with "$".
        std::string location = format == 'F'   ? id.substr(1)
                               : format == 'S' ? "$" + id.substr(1)
                                               : id;
        bbs << location << " ECHO" << n << " 2:280/1\n";
    }
    bbs.close();

    const double messages = static_cast<double>(areas) * perArea;
    Measure first = InChild([&] { Scan(root); });
    Measure second = InChild([&] { Scan(root); });
    std::printf("%d areas x %d messages (%c), 1%% personal\n", areas, perArea, format);
    for (const auto& [name, m] : {std::pair<const char*, Measure>{"first run ", first},
                                  std::pair<const char*, Measure>{"second run", second}}) {
        std::printf("  %s: %.3f s  %.3f ms/area  %.2f us/message  peak %ld KB  wrote %lld bytes\n",
                    name, m.seconds, m.seconds * 1e3 / areas, m.seconds * 1e6 / messages,
                    m.peakKilobytes, m.bytesWritten);
    }
    std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
    int areas = argc > 1 ? std::atoi(argv[1]) : 200;
    int perArea = argc > 2 ? std::atoi(argv[2]) : 500;
    char format = argc > 3 ? argv[3][0] : 'J';
    // A quarter of the areas first: the same cost per message at both sizes
    // is a scan that grows linearly.
    RunAt(areas / 4 > 0 ? areas / 4 : 1, perArea, format);
    RunAt(areas, perArea, format);
    return 0;
}
