// The program's exit codes, all in one place: scripts and cron jobs tell a
// refused command line from a failed disk by them.
#pragma once

namespace kestrel {

// The jobs ran; each reported its own failures on standard output.
constexpr int kExitOk = 0;
// Nothing ran: the command line or the configuration was refused (no
// parameters, an unknown switch, an address that does not parse, a text file
// path that names no file, no configuration file, no node address).
constexpr int kExitUsage = 1;
// A read or write failed on a file that was open (FatalIoError).
constexpr int kFatalIoExitCode = 2;
// The jobs ran, and the check (/V) found a base that is not sound: its
// files disagree with each other or with their layout.
constexpr int kExitBaseDamaged = 3;

}  // namespace kestrel
