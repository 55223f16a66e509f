// The libFuzzer entry of one fuzzer: KESTREL_FUZZ_READER names its reader.
#include <cstddef>
#include <cstdint>

#include "Readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const kestrel::fuzz::Reader* reader = [] {
        const kestrel::fuzz::Reader* r = kestrel::fuzz::FindReader(KESTREL_FUZZ_READER);
        kestrel::fuzz::Check(r != nullptr, "the fuzzer names a reader");
        return r;
    }();
    reader->run(data, size);
    return 0;
}
