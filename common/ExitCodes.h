// The program's exit codes, all in one place: scripts and cron jobs tell a
// refused command line from a job that left work undone and from a failed
// disk by them.
#pragma once

namespace kestrel {

// Every job that ran did all its work.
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
// The jobs ran, but one of them failed on some message or area (it printed
// the line and the reason): a text file that could not be read, an area that
// could not be opened, locked or written, a damaged or full base, messages
// left in a source area, requests left in the AreaFix file. A check that
// found a damaged base answers kExitBaseDamaged instead.
constexpr int kExitJobFailed = 4;
// A job stopped by a signal ends with 128 plus the signal's number, as a
// shell reports it (130 for SIGINT, 143 for SIGTERM).
constexpr int kExitSignalBase = 128;

}  // namespace kestrel
