#include "app/Console.h"
#include "app/RunSequence.h"
#include "common/Crc.h"
#include "common/FileShare.h"

int main(int argc, char** argv) {
    kestrel::BuildCrcTable();
    kestrel::OpenMode = kestrel::kModeReadWriteExclusive;
    kestrel::RetryCount = 20;
    kestrel::StdoutConsole console;
    return kestrel::RunKestrel(argc, argv, console);
}
