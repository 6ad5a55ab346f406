/*
 * Starts the program as a child with standard input and output on /dev/null and standard error
 * into a pipe. A reader thread appends whatever the pipe yields to `err_` under `mu_` and wakes
 * `cv_`, so `wait_for` can test the text as it grows. `wait_exit` polls for the child's own end,
 * while `kill` forces and reaps it. Both record `status_`, so the child is reaped once, and the
 * destructor kills, joins the reader, then closes the pipe.
 */
#include "miner_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace norvel::e2e {

MinerProcess::MinerProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; only the copy made by dup2 onto fd 2 survives
  // the exec.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  std::vector<std::string> argv_s{program};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  // A sanitized child reads its options, suppressions included, as the test does.
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
    // An inherited variable is passed on only when `env` does not name it, so the test's own value
    // is the only one.
    if (const char* value = std::getenv(name); value && !env.count(name)) env_s.push_back(std::string(name) + "=" + value);
  }
  for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  // These pointers point into `argv_s` and `env_s`, which must stay alive until posix_spawn
  // returns.
  for (auto& a : argv_s) argv.push_back(a.data());
  for (auto& e : env_s) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // Without closing the parent's write end, read would never return 0 and the reader would never
  // see the end.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start " + program);
  }
  err_fd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    while (true) {
      ssize_t n = read(err_fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n <= 0) {
        eof_ = true;
        cv_.notify_all();
        return;
      }
      err_.append(buf, static_cast<size_t>(n));
      cv_.notify_all();
    }
  });
}

MinerProcess::~MinerProcess() {
  kill();
  if (reader_.joinable()) reader_.join();
  if (err_fd_ >= 0) close(err_fd_);
}

bool MinerProcess::wait_for(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // False on timeout, and also when standard error closed without `done` holding.
  return cv_.wait_for(lock, timeout, [&] { return done(err_) || eof_; }) && done(err_);
}

bool MinerProcess::wait_for_text(const std::string& text, std::chrono::milliseconds timeout) {
  return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; }, timeout);
}

std::optional<int> MinerProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A child killed by a signal reports 128 plus its number, so SIGKILL gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      if (reader_.joinable()) reader_.join();
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

void MinerProcess::kill() {
  if (status_ || pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  // Recording the status makes later `kill` calls no-ops and makes `wait_exit` return 137 at once.
  status_ = 128 + SIGKILL;
}

std::string MinerProcess::output() {
  std::lock_guard lock(mu_);
  return err_;
}

size_t count_of(const std::string& in, const std::string& text) {
  size_t n = 0;
  // The search resumes past each match, so overlaps are not counted: "aa" in "aaaa" counts 2.
  for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) ++n;
  return n;
}

}  // namespace norvel::e2e
