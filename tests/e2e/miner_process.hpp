// The built program as a child process of a test: its environment and
// arguments, its standard error collected as it comes, and its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvel::e2e {

class MinerProcess {
 public:
  // Starts `program` with `args` in an environment of PATH and the
  // sanitizers' options plus `env`.
  MinerProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env);
  ~MinerProcess();  // kills the child if it still runs

  // Waits until the standard error read so far satisfies `done`.
  bool wait_for(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout);
  bool wait_for_text(const std::string& text, std::chrono::milliseconds timeout);
  // The exit status once the child has ended by itself; none on timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  void kill();
  std::string output();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int err_fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string err_;
  bool eof_ = false;
  std::optional<int> status_;
};

// How often `text` occurs in `in`.
size_t count_of(const std::string& in, const std::string& text);

}  // namespace norvel::e2e
