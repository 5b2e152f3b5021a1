/*
 * Starts and supervises child processes for tests with posix_spawn. Start builds the environment
 * from the options plus a few variables inherited from the test, puts the emulator in front of
 * same-processor programs, writes stdout and stderr to files in the process's output directory,
 * and connects stdin to /dev/null or a pipe. Wait reaps the child and caches its status, and
 * Signal and the destructor check that status so a reaped pid is not signalled. Rabbitmqctl runs
 * the broker's control tool through Start.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace posnode::testing {
namespace {

// The processor an ELF program is built for (e_machine), or EM_NONE when the
// file is not an ELF program (a script, say).
[[maybe_unused]] unsigned ElfMachine(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // Room for the identification bytes followed by e_type and e_machine, two bytes each.
  unsigned char header[EI_NIDENT + 4] = {};
  // A file shorter than that, or one that cannot be opened, counts as not ELF.
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return EM_NONE;
  if (std::memcmp(header, ELFMAG, SELFMAG) != 0) return EM_NONE;
  const unsigned char* machine = header + EI_NIDENT + 2;  // after e_type
  // EI_DATA gives the byte order: bytes 0x28, 0x00 read as 0x0028 in little-endian and as 0x2800
  // in big-endian.
  return header[EI_DATA] == ELFDATA2MSB ? (machine[0] << 8 | machine[1])
                                        : (machine[0] | machine[1] << 8);
}

// Where the tests run under an emulator (a cross build), a child built for
// the same processor as the test runs under it too; host programs such as a
// browser or a broker's control script run as they are.
std::vector<std::string> WithEmulator(std::vector<std::string> args) {
#ifdef POSNODE_TARGET_EMULATOR
  // Read once per process; the test binary's processor does not change.
  static const unsigned own_machine = ElfMachine("/proc/self/exe");
  // args[0] must name the program's file: a name that cannot be opened reads as EM_NONE, and the
  // program then runs without the emulator.
  if (!args.empty() && own_machine != EM_NONE && ElfMachine(args[0]) == own_machine) {
    std::vector<std::string> emulator;
    // Split on blanks, so the setting can carry the emulator's own options after its path.
    std::istringstream words(POSNODE_TARGET_EMULATOR);  // words separated by blanks
    for (std::string word; words >> word;) emulator.push_back(word);
    args.insert(args.begin(), emulator.begin(), emulator.end());
  }
#endif
  return args;
}

}  // namespace

std::unique_ptr<Process> Process::Start(const ProcessOptions& options) {
  std::unique_ptr<Process> process(new Process());
  // Values given in the options win; inherited are only the listed names, and only when the
  // options leave them unset. No other variable of the test reaches the child.
  std::map<std::string, std::string> env = options.env;
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS",
                           "LD_PRELOAD", "LD_LIBRARY_PATH", "TZ"}) {
    if (const char* value = std::getenv(name); value != nullptr && !env.contains(name)) {
      env[name] = value;
    }
  }
  std::vector<std::string> env_strings;
  // The map is ordered, so the environment comes out sorted by name.
  for (const auto& [name, value] : env) env_strings.push_back(name + "=" + value);
  std::vector<char*> envp;
  // envp and argv point into env_strings and args, which must outlive the posix_spawn call.
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = WithEmulator(options.args);
  std::vector<char*> argv;
  for (std::string& s : args) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string out = (process->output_.path() / "stdout").string();
  std::string err = (process->output_.path() / "stderr").string();
  int pipe_fds[2] = {-1, -1};
  if (options.stdin_pipe) {
    // O_CLOEXEC keeps the write end out of the child; only the read end is dup2'd to stdin, and
    // dup2 clears the flag on the copy.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], STDIN_FILENO);
    process->stdin_fd_ = pipe_fds[1];
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  // The child starts with default signal handling and nothing blocked.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  int rc = posix_spawn(&process->pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent drops its read end, so closing stdin_fd_ later gives the child end of file.
  if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed for " + options.args[0]);
  return process;
}

void Process::WriteStdin(const std::string& text) {
  size_t done = 0;
  // Loops over partial writes and gives up silently on an error or when no pipe was asked for.
  while (stdin_fd_ >= 0 && done < text.size()) {
    ssize_t n = ::write(stdin_fd_, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

Process::~Process() {
  // Closing the write end signals end of file to the child first.
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // A child not yet reaped is killed and waited for, so no process or zombie outlives the object.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

void Process::Signal(int signal) {
  if (!status_) ::kill(pid_, signal);
}

// Polls waitpid every 10 ms without blocking and returns the cached status, or nullopt if the
// child has not ended by the deadline. A zero timeout polls once.
std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!status_) {
    int status = 0;
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A normal exit gives its exit code; death by a signal gives 128 plus the signal number, so
      // SIGKILL (9) gives 137.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string Process::Stdout() const { return output_.Read("stdout"); }
std::string Process::Stderr() const { return output_.Read("stderr"); }

bool Process::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Both output files are read whole on each poll, so the text may appear in either stream.
    if (Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Rabbitmqctl(const std::vector<std::string>& args) {
  const char* ctl = std::getenv("POSNODE_TEST_RABBITMQCTL");
  // POSNODE_TEST_RABBITMQCTL overrides the tool, and -q is always passed before the caller's
  // arguments.
  std::vector<std::string> argv = {ctl == nullptr ? "rabbitmqctl" : ctl, "-q"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto process = Process::Start({.args = argv});
  // A failure or a timeout after 120 s is reported without stopping the test, and whatever stdout
  // holds is returned anyway.
  EXPECT_EQ(process->Wait(std::chrono::seconds(120)), 0) << process->Stderr();
  return process->Stdout();
}

}  // namespace posnode::testing
