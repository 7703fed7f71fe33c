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

// A long step that never asks StopSignal() (a conversion in the host, a
// filter step that does not call its progress function) must not hold a
// stop off until it ends.  StartStopWatch starts a thread of this process
// that, once `stopped()` has answered true for half a second while a
// StopWatchArm is alive, removes the temporaries of the files in hand
// (AbandonOutputFiles, so that none is renamed into place after it),
// calls `lastWords` (may be null: the caller's last line) and ends the
// process with exitCode().  Item files made while it runs are vetoed at
// their rename once `stopped()` answers true (SetOutputCommitVeto).
// Threads do not survive fork: a worker process starts its own.
void StartStopWatch(bool (*stopped)(), int (*exitCode)(), void (*lastWords)());

// Marks work the stop watch may end: from construction to destruction.
class StopWatchArm {
 public:
  StopWatchArm();
  ~StopWatchArm();
  StopWatchArm(const StopWatchArm&) = delete;
  StopWatchArm& operator=(const StopWatchArm&) = delete;
};
