#include "app/StopSignals.h"

#include <signal.h>

#include <initializer_list>

namespace kestrel {

namespace {

volatile sig_atomic_t stopSignal = 0;

void NoteStopSignal(int sig) {
    // The first signal decides the exit code; a second one changes nothing.
    if (stopSignal == 0) stopSignal = sig;
}

}  // namespace

void CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = NoteStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
}

int StopSignalReceived() {
    return stopSignal;
}

void ClearStopRequest() {
    stopSignal = 0;
}

}  // namespace kestrel
