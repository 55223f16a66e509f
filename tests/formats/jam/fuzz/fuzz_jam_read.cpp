// libFuzzer target: a JAM base made of fuzzed bytes is opened and every
// message read, forwards and backwards, with a write, a rewrite, a deletion
// and the last-read records on top. Whatever the bytes, nothing may crash,
// read outside a buffer or loop without end.
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "formats/jam/JamArea.h"
#include "tests/formats/jam/fuzz/FuzzInput.h"

namespace {

std::string BasePath() {
    static std::string base = [] {
        std::string dir =
            std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/kestrel-jam-fuzz-XXXXXX";
        char* made = mkdtemp(dir.data());
        return std::string(made ? made : "/tmp") + "/base";
    }();
    return base;
}

void ReadAll(kestrel::JamArea& a) {
    std::string line;
    a.ReadHeader();
    (void)a.GetFrom();
    (void)a.GetDate();
    a.RewindText();
    for (int guard = 0; !a.AtEnd && guard < 1 << 22; ++guard) a.GetLine(line, 79);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string base = BasePath();
    kestrel::fuzz::WriteBase(base, data, size);
    kestrel::RetryCount = 1;
    kestrel::JamArea a;
    a.SetAreaPath(base);
    if (a.OpenArea() != 0) return 0;
    (void)a.CountMsgs();
    (void)a.HighestNum();
    uint32_t last = 0;
    for (a.SeekFirst(0); a.SeekFound(); a.SeekNext()) {
        ReadAll(a);
        last = a.SavePosition();
    }
    for (a.RestorePosition(last); a.SeekFound(); a.SeekPrior()) ReadAll(a);
    for (a.SeekFirstFor("All", "Sysop"); a.FoundFor(); a.SeekNextFor()) ReadAll(a);
    (void)a.GetLastRead(0);
    a.SetLastRead(1, 2);

    a.SeekFirst(0);
    if (a.SeekFound()) {
        a.ReadHeader();
        a.SetReceived(true);
        a.RewriteHeader();
        a.DeleteMsg();
    }
    a.NewMsg();
    a.SetTo("All");
    a.PutKludge("\x01MSGID: 1:2/3 4");
    a.PutLine("text");
    if (a.WriteMsg() == 0) {
        a.SeekFirst(a.GetMsgNum());
        ReadAll(a);
    }
    a.CloseArea();
    return 0;
}
