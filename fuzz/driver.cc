// A small coverage-guided fuzzer for targets written against the libFuzzer
// interface (LLVMFuzzerTestOneInput), built with g++:
//
//   fuzz_TARGET FILE_OR_DIR...                       replays every input once
//   fuzz_TARGET -max_total_time=S [-seed=N] [-max_len=N] CORPUS_DIR [SEED_DIR...]
//                                                    mutates for S seconds
//
// Coverage comes from g++'s -fsanitize-coverage=trace-pc on the code under
// test: each basic block calls __sanitizer_cov_trace_pc, which counts the
// edge (previous block, this block) in a 64 KiB map; an input that reaches a
// new edge, or an edge a new number of times (in AFL's buckets), joins the
// corpus and is written to CORPUS_DIR. A crash (a sanitizer report, an
// abort, a signal) or an input that runs over 10 s is written to
// crash-<hash> or timeout-<hash> in the current directory, and the process
// ends as the crash ends it. This file itself must be built without
// coverage.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// The target's entry point. The driver calls it once per input and ignores its return value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The size is a power of two, so masking with kMapSize - 1 in the trace hook always gives a valid
// index.
constexpr size_t kMapSize = 1 << 16;
uint8_t g_map[kMapSize];
// Kept per thread so that blocks run on different threads are never chained into one edge.
thread_local uintptr_t g_previous = 0;

// The input being run, for the crash handlers (async-signal-safe access only).
const uint8_t* g_current = nullptr;
size_t g_current_size = 0;
// The name used if the target crashes before the first Run has prepared a per-input name.
char g_artifact[64] = "crash-input";

// The same bytes always give the same hash, so a corpus file or artifact for a given input always
// gets the same name.
uint64_t Hash(const std::string& bytes) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

// This is written and read inside signal handlers, hence volatile sig_atomic_t.
volatile sig_atomic_t g_written = 0;

// Only open, write, close and strlen are used here, because this runs inside signal handlers and
// the sanitizer death callback. The loop retries partial writes until every byte is out, or until
// a write returns 0 or fails.
void WriteArtifact(const char* name) {
  if (g_written) return;  // the sanitizer's report and its abort both come here
  g_written = 1;
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // If the open fails, g_written is already set, so no later signal tries again, and no note is
  // printed.
  if (fd < 0) return;
  size_t done = 0;
  while (done < g_current_size) {
    ssize_t n = ::write(fd, g_current + done, g_current_size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // sizeof note - 1 leaves out the terminating NUL.
  const char note[] = "\n== fuzz: the input is in ";
  [[maybe_unused]] ssize_t a = ::write(2, note, sizeof note - 1);
  [[maybe_unused]] ssize_t b = ::write(2, name, std::strlen(name));
  [[maybe_unused]] ssize_t c = ::write(2, "\n", 1);
}

void OnDeath() { WriteArtifact(g_artifact); }

void OnSignal(int signal) {
  if (signal == SIGALRM) {
    // Only a fixed-size memcpy is done here, with no formatting. It overwrites the first seven
    // bytes of the name that Run built, and the hex digits after them and the NUL stay in place.
    std::memcpy(g_artifact, "timeout", 7);
  }
  // After writing, the default action is restored and the signal raised again, so the process dies
  // as that signal would kill it. An alarm is turned into SIGABRT instead.
  WriteArtifact(g_artifact);
  ::signal(signal == SIGALRM ? SIGABRT : signal, SIG_DFL);
  ::raise(signal == SIGALRM ? SIGABRT : signal);
}

// The buckets are 1, 2, 3, 4, 8, 16, 32 and 128. For example, counts 9 and 14 both give 8, so a
// loop running a few more times does not count as new.
uint8_t Bucket(uint8_t count) {
  if (count <= 3) return count;
  if (count <= 7) return 4;
  if (count <= 15) return 8;
  if (count <= 31) return 16;
  if (count <= 127) return 32;
  return 128;
}

class Fuzzer {
 public:
  explicit Fuzzer(uint64_t seed, size_t max_len) : random_(seed), max_len_(max_len) {}

  // Runs one input; true when it reached something new.
  bool Run(const std::string& input) {
    // The map and the previous block are reset so each input's coverage stands alone. Otherwise
    // the first edge would depend on where the last input ended.
    std::memset(g_map, 0, sizeof g_map);
    g_previous = 0;
    // These globals must be set before the target runs, because the crash handlers read them.
    g_current = reinterpret_cast<const uint8_t*>(input.data());
    g_current_size = input.size();
    // The artifact name is formatted here, outside any handler, because snprintf cannot be called
    // from a signal handler.
    std::snprintf(g_artifact, sizeof g_artifact, "crash-%016llx",
                  static_cast<unsigned long long>(Hash(input)));
    ::alarm(10);
    LLVMFuzzerTestOneInput(g_current, g_current_size);
    ::alarm(0);
    ++executions_;
    bool fresh = false;
    for (size_t i = 0; i < kMapSize; ++i) {
      if (g_map[i] == 0) continue;
      uint8_t bucket = Bucket(g_map[i]);
      // seen_ collects every bucket bit ever hit at each slot. For example, with seen_[i] == 2 and
      // a count of 5, the bucket is 4, 4 & 2 == 0, so the bit is added and the input is fresh.
      if ((seen_[i] & bucket) == 0) {
        // edges_ counts a slot only the first time it gets any bit.
        if (seen_[i] == 0) ++edges_;
        seen_[i] |= bucket;
        fresh = true;
      }
    }
    return fresh;
  }

  // Starts from a random corpus entry, applies 1 to 8 random edits, and cuts the result to
  // max_len. The corpus must not be empty, because an empty one would index corpus[0].
  std::string Mutate(const std::vector<std::string>& corpus) {
    std::string out = corpus[Pick(corpus.size())];
    int rounds = 1 + static_cast<int>(Pick(8));
    for (int r = 0; r < rounds; ++r) {
      // Cases 2 to 8 index into out, so an empty string may only take the two insert cases.
      switch (Pick(out.empty() ? 2 : 9)) {
        case 0:  // insert random bytes
        case 1: {
          // `at` may equal the size, which appends. Between 1 and 8 random bytes are inserted.
          size_t at = Pick(out.size() + 1), n = 1 + Pick(8);
          std::string bytes(n, '\0');
          for (char& c : bytes) c = static_cast<char>(Pick(256));
          out.insert(at, bytes);
          break;
        }
        case 2:
          out[Pick(out.size())] ^= static_cast<char>(1u << Pick(8));
          break;
        case 3:
          out[Pick(out.size())] = static_cast<char>(Pick(256));
          break;
        case 4: {  // erase a range
          // n lies between 1 and min(16, size - at). With size 10 and at 7, n is 1, 2 or 3, so the
          // erase never runs past the end.
          size_t at = Pick(out.size()), n = 1 + Pick(std::min<size_t>(16, out.size() - at));
          out.erase(at, n);
          break;
        }
        case 5: {  // repeat a range
          size_t at = Pick(out.size()), n = 1 + Pick(std::min<size_t>(32, out.size() - at));
          // substr copies the range before the insert, so it can go anywhere, even inside that
          // range.
          out.insert(Pick(out.size() + 1), out.substr(at, n));
          break;
        }
        case 6: {  // an interesting text
          static const char* const kTokens[] = {"0",
                                                "-1",
                                                "255",
                                                "65536",
                                                "4294967296",
                                                "18446744073709551616",
                                                "99999999999999999999999",
                                                "nan",
                                                "inf",
                                                "1e300",
                                                "-0",
                                                "\"",
                                                "\\",
                                                "\\u0000",
                                                "\\ud800",
                                                "$",
                                                "${",
                                                "}",
                                                "$A$A",
                                                "=",
                                                "\n",
                                                "\r\n",
                                                "#",
                                                "'",
                                                ":",
                                                "- ",
                                                "{",
                                                "}",
                                                "[",
                                                "]",
                                                "null",
                                                "true",
                                                "~",
                                                "&a",
                                                "*a",
                                                "\xff",
                                                "\xc3\xa9",
                                                "\xe9"};
          // A fixed text from the table is inserted whole at a random position.
          const std::string token = kTokens[Pick(std::size(kTokens))];
          out.insert(Pick(out.size() + 1), token);
          break;
        }
        case 7: {  // splice with another input
          const std::string& other = corpus[Pick(corpus.size())];
          if (other.empty()) break;
          size_t from = Pick(other.size());
          // The result is a random-length prefix of out followed by 1 or more bytes of other,
          // starting at `from` and never past its end.
          out = out.substr(0, Pick(out.size() + 1)) +
                other.substr(from, 1 + Pick(other.size() - from));
          break;
        }
        default: {  // swap two bytes
          // a may equal b, in which case the swap changes nothing.
          size_t a = Pick(out.size()), b = Pick(out.size());
          std::swap(out[a], out[b]);
          break;
        }
      }
    }
    // Inserts and splices can grow the input, so max_len is enforced only here. A max_len of 0
    // always gives an empty input.
    if (out.size() > max_len_) out.resize(max_len_);
    return out;
  }

  uint64_t executions() const { return executions_; }
  size_t edges() const { return edges_; }

 private:
  // The result is uniform in [0, n). n == 0 yields 0, so callers must not use the result as an
  // index unless n > 0.
  size_t Pick(size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(random_);
  }

  std::mt19937_64 random_;
  size_t max_len_;
  std::array<uint8_t, kMapSize> seen_{};
  uint64_t executions_ = 0;
  size_t edges_ = 0;
};

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty input.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::filesystem::path> Inputs(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> out;
  // Only regular files directly inside a directory are taken, sorted so that replay order is the
  // same on every run. A path that does not exist yields nothing, without any message.
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::directory_iterator(path)) {
      if (entry.is_regular_file()) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
  } else if (std::filesystem::exists(path)) {
    out.push_back(path);
  }
  return out;
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  // The return address identifies the instrumented block that made the call.
  uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t edge = (pc ^ g_previous) & (kMapSize - 1);
  // Counts saturate at 255 so that a hot edge never wraps back to 0 and vanishes from the map.
  if (g_map[edge] != 255) ++g_map[edge];
  // Shifting makes the edge from A to B land on a different slot than the edge from B to A, and
  // keeps a self-loop off slot 0.
  g_previous = pc >> 1;
}

// Weak, so it is null when no sanitizer runtime is linked in; it is checked before the call.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));

int main(int argc, char** argv) {
  // -1 means replay mode; only an explicit value of 0 or more starts mutation.
  long max_total_time = -1;
  uint64_t seed = std::random_device{}();
  size_t max_len = 64 * 1024;
  std::vector<std::filesystem::path> paths;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // The offsets 16, 6 and 9 skip exactly the length of each flag's prefix.
    if (arg.rfind("-max_total_time=", 0) == 0) {
      max_total_time = std::atol(arg.c_str() + 16);
    } else if (arg.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(arg.c_str() + 6, nullptr, 10);
    } else if (arg.rfind("-max_len=", 0) == 0) {
      max_len = std::strtoull(arg.c_str() + 9, nullptr, 10);
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "fuzz: unknown flag %s\n", arg.c_str());
      return 2;
    } else {
      paths.emplace_back(arg);
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr,
                 "usage: %s [-max_total_time=S] [-seed=N] [-max_len=N] CORPUS_DIR_OR_FILE...\n",
                 argv[0]);
    return 2;
  }
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(OnDeath);
  // SIGALRM shares the crash handler so that a timeout also saves its input.
  for (int signal : {SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGALRM}) ::signal(signal, OnSignal);

  Fuzzer fuzzer(seed, max_len);
  std::vector<std::string> corpus;
  for (const auto& path : paths) {
    for (const auto& file : Inputs(path)) {
      corpus.push_back(ReadAll(file));
      // Every seed file stays in the corpus whether or not it adds coverage. This run only loads
      // coverage into seen_, and a crash here ends the process.
      fuzzer.Run(corpus.back());
    }
  }
  if (max_total_time < 0) {
    std::fprintf(stderr, "fuzz: replayed %zu inputs, no crash\n", corpus.size());
    return 0;
  }
  // An empty string is added so Mutate always has an entry to pick from. Only the insert cases
  // apply to it.
  if (corpus.empty()) corpus.emplace_back();
  // New inputs go to the first path given, which is created if missing. Later paths are only read.
  const std::filesystem::path out = paths.front();
  std::filesystem::create_directories(out);
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::seconds(max_total_time);
  size_t added = 0;
  while (std::chrono::steady_clock::now() < end) {
    // The clock is checked once every 256 runs, so the time limit can be passed by up to one
    // batch.
    for (int batch = 0; batch < 256; ++batch) {
      std::string input = fuzzer.Mutate(corpus);
      if (!fuzzer.Run(input)) continue;
      char name[32];
      // Naming by content hash makes a repeated input overwrite its own file rather than add a new
      // one.
      std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(Hash(input)));
      std::ofstream(out / name, std::ios::binary) << input;
      corpus.push_back(std::move(input));
      ++added;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(
      stderr, "fuzz: %llu executions in %.0f s (%.0f/s), %zu edges, corpus %zu (+%zu), no crash\n",
      static_cast<unsigned long long>(fuzzer.executions()), seconds,
      static_cast<double>(fuzzer.executions()) / seconds, fuzzer.edges(), corpus.size(), added);
  return 0;
}
