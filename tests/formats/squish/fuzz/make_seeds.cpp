// Writes seed inputs for the Squish fuzz target: small sound bases (with
// messages, kludges and a free frame) in the target's input layout.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "formats/squish/SquishArea.h"

namespace {

// A file that cannot be opened gives an empty vector, not an error, so a missing base file would
// yield a short seed unnoticed.
std::vector<char> Slurp(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

void Post(kestrel::SquishArea& a, const std::string& to, const std::string& text, bool kludges) {
    a.NewMsg();
    a.SetFrom("Sender");
    a.SetTo(to);
    a.SetSubject("Subject");
    a.SetDate("01-02-03");
    a.SetTime("04:05");
    if (kludges) {
        // The octal escape ends at the M, which is no octal digit, so the line starts with the
        // single byte 1.
        a.PutKludge("\1MSGID: 2:5/7 1234abcd");
        a.PutKludge("\1PID: X");
    }
    a.PutString(text);
    a.WriteMsg();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 1;
    const std::string work = argv[1], out = argv[2];
    for (int seed = 0; seed < 4; ++seed) {
        std::string base = work + "/seed" + std::to_string(seed);
        kestrel::SquishArea a;
        a.SetAreaPath(base);
        // Seed 3 passes a limit of 2 yet posts four messages below.
        if (a.CreateArea(seed == 3 ? 2 : 0, 0) != 0 || a.OpenArea() != 0) return 2;
        a.LockArea();
        // Seed n posts n + 1 messages, even ones to All with kludges, odd ones to Sysop without;
        // the target searches for both names.
        for (int i = 0; i <= seed; ++i) {
            Post(a, i % 2 ? "Sysop" : "All", "Line one\rLine two\r", i % 2 == 0);
        }
        if (seed >= 2) {
            a.SeekFirst(2);
            a.DeleteMsg();
        }
        a.UnlockArea();
        a.CloseArea();
        std::vector<char> sqi = Slurp(base + ".sqi"), sqd = Slurp(base + ".sqd");
        std::ofstream o(out + "/seed" + std::to_string(seed), std::ios::binary);
        // Low byte first, as the target reads it: 300 index bytes give 44, then 1. Two bytes hold
        // at most 65535.
        o.put(static_cast<char>(sqi.size() & 0xFF));
        o.put(static_cast<char>(sqi.size() >> 8));
        o.write(sqi.data(), static_cast<std::streamsize>(sqi.size()));
        // The data file needs no length: the target takes all that follows the index.
        o.write(sqd.data(), static_cast<std::streamsize>(sqd.size()));
    }
    return 0;
}
