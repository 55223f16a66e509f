/*
 * Sets up signal catching and the CRC table before RunKestrel, whose result is the exit code.
 */
#include "app/Console.h"
#include "app/RunSequence.h"
#include "app/StopSignals.h"
#include "common/Crc.h"

int main(int argc, char** argv) {
    kestrel::CatchStopSignals();
    kestrel::BuildCrcTable();
    kestrel::StdoutConsole console;
    return kestrel::RunKestrel(argc, argv, console);
}
