#include "export/stop_signals.h"

#include <signal.h>

namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

std::atomic<int> gStop{0};
std::atomic<std::atomic<int>*> gShared{nullptr};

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
  gShared.store(shared);
  for (int sig : kStopSignals) {
    struct sigaction action {};
    action.sa_handler = OnStop;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, nullptr);
  }
}

void ReleaseStopSignals() {
  for (int sig : kStopSignals) signal(sig, SIG_DFL);
  gShared.store(nullptr);
}

int StopSignal() { return gStop.load(); }

int StopExitCode() { return 128 + (gStop.load() != 0 ? gStop.load() : SIGINT); }
