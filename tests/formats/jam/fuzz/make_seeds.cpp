// Writes a few well-formed JAM bases as fuzz inputs, so that the fuzzer
// starts from real layouts instead of from nothing.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "formats/jam/JamArea.h"
#include "tests/formats/jam/fuzz/FuzzInput.h"

namespace {

// A file that cannot be opened gives an empty vector, because the stream iterator then equals the
// end iterator at once. MakeInput would record length zero for it.
std::vector<uint8_t> Slurp(const std::string& name) {
    std::ifstream in(name, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void Post(kestrel::JamArea& a, int i, int lines) {
    a.NewMsg();
    a.SetFrom("Sender " + std::to_string(i));
    // Message 0, and with it every even one, has an empty recipient, so each seed holds at least
    // one message to nobody.
    a.SetTo(i % 2 ? "All" : "");
    a.SetSubject("Subject");
    a.SetOrig({2, 201, 329, 0});
    a.SetDest({2, 201, 100, uint16_t(i)});
    a.PutKludge("\x01MSGID: 2:201/329 " + std::to_string(i));
    // The literal is split because a hex escape takes in the hex digits after it: the F of FLAGS
    // would become part of \x01.
    a.PutKludge(
        "\x01"
        "FLAGS DIR");
    for (int l = 0; l < lines; ++l) a.PutLine("Line " + std::to_string(l) + " of the text");
    a.PutKludge("SEEN-BY: 201/100 329");
    a.PutKludge("\x01PATH: 201/329");
    a.WriteMsg();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: make_seeds WORKDIR CORPUSDIR\n");
        return 1;
    }
    const std::string work = argv[1], corpus = argv[2];
    // The seeds grow from one message without body lines (seed 0) to seven messages of nine lines
    // (seed 3).
    for (int seed = 0; seed < 4; ++seed) {
        const std::string base = work + "/seed" + std::to_string(seed);
        kestrel::JamArea a;
        a.SetAreaPath(base);
        a.CreateArea(0, 0);
        a.OpenArea();
        for (int i = 0; i < seed * 2 + 1; ++i) Post(a, i, seed * 3);
        if (seed == 2) {
            a.SeekFirst(1);
            a.ReadHeader();
            a.DeleteMsg();
        }
        a.SetLastRead(0, 1);
        a.CloseArea();
        std::vector<std::vector<uint8_t>> files;
        // The order matters: MakeInput stores lengths for the first three files and leaves .jlr as
        // the unmeasured rest.
        for (const char* ext : {".jhr", ".jdt", ".jdx", ".jlr"}) files.push_back(Slurp(base + ext));
        const std::vector<uint8_t> input = kestrel::fuzz::MakeInput(files);
        kestrel::fuzz::WriteFile(corpus + "/seed" + std::to_string(seed), input.data(),
                                 input.size());
    }
    return 0;
}
