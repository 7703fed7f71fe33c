// SIGINT, SIGTERM and SIGHUP stop `extract` and `extract --all` alike: the
// first one is noted, the work in hand is cancelled (its temporaries
// removed), the manifest and summary are written, and the exit status is
// 128 + the signal's number.  What timeout(1), systemd, `docker stop`, a
// batch system's time limit and a closed ssh session send is then the same
// as Ctrl-C.  A second signal of the same kind ends the process at once.
#pragma once

#include <atomic>

// Installs the handlers; `shared` (may be null), a flag in memory shared
// with worker processes, gets the signal's number too.
void CatchStopSignals(std::atomic<int>* shared = nullptr);
// Puts back the actions from before CatchStopSignals (the defaults for the tool).
void ReleaseStopSignals();
// The first stop signal caught (0: none).
int StopSignal();
// 128 + StopSignal() (130 for Ctrl-C).
int StopExitCode();
