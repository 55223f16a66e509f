// Writes the seeds of every fuzzer: OUTDIR/<reader>/seed-<n>.
#include <cstdio>
#include <filesystem>

#include "Readers.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 1;
    }
    for (const kestrel::fuzz::Reader& reader : kestrel::fuzz::Readers()) {
        const std::filesystem::path dir = std::filesystem::path(argv[1]) / reader.name;
        // An existing directory is accepted, so the tool can run again over the same OUTDIR;
        // nothing is cleared first, and higher-numbered seeds of an earlier run stay.
        std::filesystem::create_directories(dir);
        int n = 0;
        for (const kestrel::fuzz::Bytes& seed : reader.seeds())
            kestrel::fuzz::WriteFile(dir / ("seed-" + std::to_string(n++)), seed);
    }
    return 0;
}
