#include "export/stop_signals.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <cstring>
#include <thread>

#include "storage/output_file.h"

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

namespace {

std::atomic<int> gArmed{0};
// OutputCommits() when the work in hand was armed: a file renamed into
// place since then is that work done, which the watch leaves to end.
std::atomic<uint64_t> gCommitsAtArm{0};

}  // namespace

StopWatchArm::StopWatchArm() {
  gCommitsAtArm.store(OutputCommits());
  gArmed.fetch_add(1);
}
StopWatchArm::~StopWatchArm() { gArmed.fetch_sub(1); }

void StartStopWatch(bool (*stopped)(), int (*exitCode)(), void (*lastWords)()) {
  SetOutputCommitVeto(stopped);
  std::thread([stopped, exitCode, lastWords] {
    using Clock = std::chrono::steady_clock;
    constexpr auto kGrace = std::chrono::milliseconds(500);
    std::optional<Clock::time_point> seen;  // a stop in armed work, since
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (gArmed.load() == 0 || !stopped()) {
        seen.reset();
        continue;
      }
      if (!seen) seen = Clock::now();
      if (Clock::now() - *seen < kGrace) continue;
      if (!AbandonOutputFiles(gCommitsAtArm.load())) {
        seen.reset();  // its file is in place: the work ends on its own
        continue;
      }
      if (lastWords != nullptr) lastWords();
      _exit(exitCode());
    }
  }).detach();
}
