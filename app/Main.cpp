#include "app/Console.h"
#include "app/RunSequence.h"
#include "common/Crc.h"

int main(int argc, char** argv) {
    kestrel::BuildCrcTable();
    kestrel::StdoutConsole console;
    return kestrel::RunKestrel(argc, argv, console);
}
