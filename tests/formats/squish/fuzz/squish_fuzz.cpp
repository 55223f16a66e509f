// Fuzz target: a Squish base made of the input bytes is opened, every message
// is read, and a message is written and one deleted. Whatever the bytes, no
// operation may crash, read outside a buffer, loop forever or end the program;
// a message written successfully must read back whole.
//
// Input: two bytes giving the length of the index file, the index bytes, then
// the data file.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "common/FileShare.h"
#include "formats/squish/SquishArea.h"

namespace {

std::string WorkDir() {
    static std::string dir = [] {
        char pattern[] = "/tmp/squish-fuzz-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        if (made == nullptr) ::abort();
        return std::string(made);
    }();
    static const bool cleanupRegistered = [] {
        std::atexit([] {
            for (const char* ext : {".sqd", ".sqi", ".sql"})
                ::unlink((dir + "/base" + ext).c_str());
            ::rmdir(dir.c_str());
        });
        return true;
    }();
    (void)cleanupRegistered;
    return dir;
}

void WriteFile(const std::string& name, const uint8_t* data, size_t size) {
    FILE* f = std::fopen(name.c_str(), "wb");
    if (f == nullptr) ::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) ::abort();
    std::fclose(f);
}

void Fail(const char* what, int line) {
    std::fprintf(stderr, "squish_fuzz: line %d: %s does not hold\n", line, what);
    ::abort();
}
#define Check(cond) ((cond) ? (void)0 : Fail(#cond, __LINE__))

void ReadAll(kestrel::SquishArea& area) {
    for (area.SeekFirst(0); area.SeekFound(); area.SeekNext()) {
        area.ReadHeader();
        (void)area.GetFrom();
        (void)area.GetTo();
        (void)area.GetSubject();
        (void)area.GetDate();
        (void)area.GetTime();
        area.RewindText();
        std::string line;
        for (int guard = 0; guard < 100000 && !area.AtEnd; ++guard) area.GetLine(line, 78);
        Check(area.AtEnd);
    }
    for (area.SeekFirstFor("Sysop", "All"); area.FoundFor(); area.SeekNextFor()) {
        Check(area.IsReadComplete());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    kestrel::RetryCount = 1;
    if (size < 2) return 0;
    size_t indexLen = static_cast<size_t>(data[0] | (data[1] << 8));
    if (indexLen > size - 2) indexLen = size - 2;
    const std::string base = WorkDir() + "/base";
    WriteFile(base + ".sqi", data + 2, indexLen);
    WriteFile(base + ".sqd", data + 2 + indexLen, size - 2 - indexLen);

    kestrel::SquishArea area;
    area.SetAreaPath(base);
    if (area.OpenArea() != 0) return 0;
    ReadAll(area);

    if (area.LockArea()) {
        area.NewMsg();
        area.SetTo("Sysop");
        area.PutKludge("\1MSGID: 1:2/3 4");
        area.PutLine("fuzzed");
        if (area.WriteMsg() == 0) {
            uint32_t uid = area.GetMsgNum();
            area.SeekFirst(uid);
            area.ReadHeader();
            Check(area.GetMsgNum() == uid && area.IsReadComplete() && area.GetTo() == "Sysop");
            area.RewindText();
            std::string line;
            area.GetLine(line, 78);
            Check(line == "\1MSGID: 1:2/3 4");
            area.GetLine(line, 78);
            Check(line == "fuzzed");
        }
        area.SeekFirst(0);
        area.ReadHeader();
        area.SetReceived(true);
        area.RewriteHeader();
        area.DeleteMsg();
        area.SeekNext();
        area.UnlockArea();
    }
    ReadAll(area);
    area.CloseArea();
    return 0;
}
