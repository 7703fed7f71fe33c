#include "export/stop_signals.h"

#include <signal.h>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> gStop{0};
std::atomic<std::atomic<int>*> gShared{nullptr};
// The handlers before CatchStopSignals, given back by ReleaseStopSignals (a
// Python interpreter's SIGINT handler survives an export).
struct sigaction gBefore[3];

void OnStop(int sig) {
  int none = 0;
  gStop.compare_exchange_strong(none, sig);
  if (std::atomic<int>* shared = gShared.load(); shared != nullptr) {
    int unset = 0;
    shared->compare_exchange_strong(unset, sig);
  }
  signal(sig, SIG_DFL);  // a second one ends the process at once
}

}  // namespace

void CatchStopSignals(std::atomic<int>* shared) {
  gStop.store(0);  // a run of its own in a process that runs several
  gShared.store(shared);
  for (size_t i = 0; i < 3; ++i) {
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    sigaction(kStopSignals[i], &action, &gBefore[i]);
  }
}

void ReleaseStopSignals() {
  for (size_t i = 0; i < 3; ++i) sigaction(kStopSignals[i], &gBefore[i], nullptr);
  gShared.store(nullptr);
}

int StopSignal() { return gStop.load(); }

int StopExitCode() { return 128 + (gStop.load() != 0 ? gStop.load() : SIGINT); }
