#include "app/RunSequence.h"
#include "common/Crc.h"
#include "common/FileShare.h"

int main(int argc, char** argv) {
    kestrel::BuildCrcTable();
    kestrel::OpenMode = kestrel::kModeReadWriteExclusive;
    kestrel::RetryCount = 20;
    return kestrel::RunKestrel(argc, argv);
}
