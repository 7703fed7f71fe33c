// Runs the pstfilter tool as a child process: arguments as given (no
// shell), standard input from a string, stdout and stderr kept apart; or on
// a pseudo-terminal, for the password prompt.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

extern char** environ;

struct CliResult {
  int code = -1;  // exit status; -1 when killed by a signal
  std::string out, err;
};

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string TempPath(const std::string& stem) {
  static int counter = 0;
  return "/tmp/pstfilter-cli-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-" +
         stem;
}

inline void WriteWholeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Runs `program args...`; stdin holds `input`.
inline CliResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const std::string& input = "") {
  std::string in = TempPath("in"), out = TempPath("out"), err = TempPath("err");
  WriteWholeFile(in, input);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  CliResult r;
  if (posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&fa);
  r.out = ReadWholeFile(out);
  r.err = ReadWholeFile(err);
  unlink(in.c_str());
  unlink(out.c_str());
  unlink(err.c_str());
  return r;
}

inline CliResult RunCli(const std::vector<std::string>& args, const std::string& input = "") {
  return RunProgram(CliPath(), args, input);
}

// Starts the tool without waiting: stderr to the file `err` (or
// /dev/null), stdout to the descriptor `out` when given.  Its pid, or -1.
inline pid_t SpawnCli(const std::vector<std::string>& args, const std::string& err = "",
                      int out = -1) {
  std::vector<std::string> all = {CliPath()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out >= 0) posix_spawn_file_actions_adddup2(&fa, out, 1);
  posix_spawn_file_actions_addopen(&fa, 2, err.empty() ? "/dev/null" : err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const bool spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&fa);
  return spawned ? pid : -1;
}

// A session on a pseudo-terminal: reads the child's output and types lines.
class PtySession {
 public:
  explicit PtySession(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string program = CliPath();
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
      execv(program.c_str(), argv.data());
      _exit(127);
    }
  }
  ~PtySession() {
    if (pid_ > 0 && code_ == -2) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0) close(fd_);
  }
  // Reads until `text` has appeared in the output (true) or 10 s passed.
  bool WaitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (seen_.find(text, mark_) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline || !ReadSome(100)) return false;
    }
    mark_ = seen_.find(text, mark_) + text.size();
    return true;
  }
  void Type(const std::string& text) {
    if (write(fd_, text.data(), text.size()) < 0) {}
  }
  // Reads the rest and waits for the exit status.
  int Finish() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline && ReadSome(100)) {}
    int status = 0;
    waitpid(pid_, &status, 0);
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return code_;
  }
  const std::string& output() const { return seen_; }

 private:
  // false once the terminal closed.
  bool ReadSome(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    int n = poll(&p, 1, timeoutMs);
    if (n == 0) return true;
    char buf[4096];
    ssize_t got = read(fd_, buf, sizeof buf);
    if (got <= 0) return false;
    seen_.append(buf, static_cast<size_t>(got));
    return true;
  }
  pid_t pid_ = -1;
  int fd_ = -1;
  int code_ = -2;
  std::string seen_;
  size_t mark_ = 0;
};
