// A child process for tests: started with a chosen environment and working
// directory, its standard output and error captured to files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace posnode::testing {

struct ProcessOptions {
  std::vector<std::string> args{};  // program path first
  std::filesystem::path cwd{};
  // The child's whole environment, besides PATH and the sanitizer settings
  // of the test process, which are passed through.
  std::map<std::string, std::string> env{};
  // Whether the child reads a pipe that WriteStdin feeds (else /dev/null).
  bool stdin_pipe = false;
};

class Process {
 public:
  static std::unique_ptr<Process> Start(const ProcessOptions& options);
  ~Process();  // kills the child if it still runs

  void Signal(int signal);
  // Writes to the child's standard input (with `stdin_pipe`).
  void WriteStdin(const std::string& text);
  // The exit status, or 128 + the signal number for a child ended by a
  // signal; nothing if it is still running after `timeout` (then it is
  // left running).
  std::optional<int> Wait(std::chrono::milliseconds timeout);

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until the captured standard output or error contains `text`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;

  pid_t pid() const { return pid_; }

 private:
  Process() = default;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  TempDir output_;
};

// Runs the test broker's rabbitmqctl (POSNODE_TEST_RABBITMQCTL, quietly)
// with `args`; its standard output. A failure is a test failure.
std::string Rabbitmqctl(const std::vector<std::string>& args);

}  // namespace posnode::testing
