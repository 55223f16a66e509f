// The signals that ask the program to stop (SIGINT, SIGTERM, SIGHUP) are
// caught, not obeyed at once: a job that is killed between writing a copy and
// deleting its original leaves the work of a whole batch to be done again,
// and a temporary file behind. The handler only notes the signal; the jobs
// look between two messages, finish the one in hand, commit, unlock and
// return through their normal paths, and the run then ends with 128 + the
// signal's number, as a shell reports a process the signal ended.
#pragma once

namespace kestrel {

// Installs the handler for the three signals (system calls they interrupt
// are restarted).
void CatchStopSignals();

// The signal that asked the run to stop; 0 while none has.
int StopSignalReceived();
inline bool StopRequested() {
    return StopSignalReceived() != 0;
}

// The exit code of a run a signal stopped.
inline int StoppedExitCode(int signal) {
    return 128 + signal;
}

// Forgets a received signal (a test that runs jobs in its own process).
void ClearStopRequest();

}  // namespace kestrel
