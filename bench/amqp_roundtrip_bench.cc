// Round trips of "version" requests through posnode's queue server and
// through a bare rabbitmq-c consume/reply loop, against the same broker.
//
//   amqp_roundtrip_bench AMQP_URI [ROUND_TRIPS [QUEUE PID]]
//   amqp_roundtrip_bench AMQP_URI --spread ROUND_TRIPS QUEUE...
//   amqp_roundtrip_bench AMQP_URI --pairs ROUND_TRIPS BODY_BYTES QUEUE_A QUEUE_B
//
// Prints the median and 99th percentile of each, their ratio, the context
// switches and CPU time per request of the serving side, and the
// throughput with 8 clients at once. The client is the same plain
// rabbitmq-c requester for all. The bare loop runs twice: as a thread of
// this process, the measure for the queue server in this process, and as a
// process of its own, the measure for a running posnode. With QUEUE and
// PID, a running posnode (process PID, serving QUEUE) is measured beside
// them; its figures count every thread of the process.
//
// With --spread, each request goes to one of the QUEUEs picked at random
// (a fleet of running boxes), and only the round trips are printed.
//
// With --pairs, a body of BODY_BYTES goes to QUEUE_A and to QUEUE_B in
// turn (which goes first alternates), ROUND_TRIPS times each; the round
// trips of each are printed, and the difference B - A of each pair.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/version.h"
#include "posnode/provisioning.h"
#include "rabbitmq/rabbitmq.h"

namespace {

using Clock = std::chrono::steady_clock;

amqp_connection_state_t Connect(const std::string& url) {
  std::string buffer = url;
  amqp_connection_info info;
  amqp_default_connection_info(&info);
  if (amqp_parse_url(buffer.data(), &info) != AMQP_STATUS_OK) std::exit(2);
  amqp_connection_state_t conn = amqp_new_connection();
  amqp_socket_t* socket = amqp_tcp_socket_new(conn);
  if (amqp_socket_open(socket, info.host, info.port) != AMQP_STATUS_OK) {
    std::fprintf(stderr, "cannot reach the broker\n");
    std::exit(2);
  }
  const char* vhost = info.vhost[0] == '\0' ? "/" : info.vhost;
  amqp_rpc_reply_t login =
      amqp_login(conn, vhost, 0, 131072, 10, AMQP_SASL_METHOD_PLAIN, info.user, info.password);
  if (login.reply_type != AMQP_RESPONSE_NORMAL) {
    std::fprintf(stderr, "login refused\n");
    std::exit(2);
  }
  amqp_channel_open(conn, 1);
  return conn;
}

// The bare server: declare, qos 1, consume, and for each request publish
// the reply and acknowledge, all on one thread.
std::atomic<long> g_bare_tid{0};

void BareServer(const std::string& url, const std::string& queue, std::stop_token stop) {
  g_bare_tid = static_cast<long>(::syscall(SYS_gettid));
  amqp_connection_state_t conn = Connect(url);
  amqp_table_entry_t type{amqp_cstring_bytes("x-queue-type"), {AMQP_FIELD_KIND_UTF8, {}}};
  type.value.value.bytes = amqp_cstring_bytes("classic");
  amqp_queue_declare(conn, 1, amqp_cstring_bytes(queue.c_str()), 0, 1, 0, 0,
                     amqp_table_t{1, &type});
  amqp_basic_qos(conn, 1, 0, 1, 0);
  amqp_basic_consume(conn, 1, amqp_cstring_bytes(queue.c_str()), amqp_empty_bytes, 0, 0, 1,
                     amqp_empty_table);
  const std::string reply(posnode::version);
  while (!stop.stop_requested()) {
    amqp_envelope_t envelope;
    timeval wait{0, 200000};
    amqp_maybe_release_buffers(conn);
    amqp_rpc_reply_t got = amqp_consume_message(conn, &envelope, &wait, 0);
    if (got.reply_type != AMQP_RESPONSE_NORMAL) continue;
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    if (envelope.message.properties._flags & AMQP_BASIC_CORRELATION_ID_FLAG) {
      props._flags |= AMQP_BASIC_CORRELATION_ID_FLAG;
      props.correlation_id = envelope.message.properties.correlation_id;
    }
    amqp_basic_publish(conn, 1, amqp_empty_bytes, envelope.message.properties.reply_to, 0, 0,
                       &props, amqp_cstring_bytes(reply.c_str()));
    amqp_basic_ack(conn, 1, envelope.delivery_tag, 0);
    amqp_destroy_envelope(&envelope);
  }
  amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(conn);
}

// Sequential round trips to `queue`, in microseconds.
std::vector<double> RoundTrips(amqp_connection_state_t conn, const std::string& queue, int count,
                               const std::string& body = "version") {
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    std::string id = std::to_string(i);
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
    props.reply_to = amqp_cstring_bytes("amq.rabbitmq.reply-to");
    props.correlation_id = amqp_cstring_bytes(id.c_str());
    auto start = Clock::now();
    amqp_basic_publish(conn, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, &props,
                       amqp_bytes_t{body.size(), const_cast<char*>(body.data())});
    amqp_envelope_t envelope;
    amqp_maybe_release_buffers(conn);
    amqp_rpc_reply_t got = amqp_consume_message(conn, &envelope, nullptr, 0);
    auto end = Clock::now();
    if (got.reply_type != AMQP_RESPONSE_NORMAL) {
      std::fprintf(stderr, "lost the reply of request %d\n", i);
      std::exit(1);
    }
    amqp_destroy_envelope(&envelope);
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  return micros;
}

// Context switches (voluntary and not) and CPU time of the threads in
// /proc/PID/task, all of them or only `only`, without `except`. The CPU time
// is the scheduler's own count in nanoseconds (schedstat), not clock ticks,
// which at 100 per second would round a request's cost away.
struct Cost {
  long switches = 0;
  long long cpu_ns = 0;
};
Cost ThreadCost(long pid, long only = 0, std::vector<long> except = {}) {
  Cost cost;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    long tid = std::atol(entry.path().filename().c_str());
    if ((only != 0 && tid != only) ||
        std::find(except.begin(), except.end(), tid) != except.end()) {
      continue;
    }
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") != std::string::npos) {
        cost.switches += std::atol(line.substr(line.find(':') + 1).c_str());
      }
    }
    std::ifstream schedstat(entry.path() / "schedstat");
    long long on_cpu_ns = 0;
    if (schedstat >> on_cpu_ns) cost.cpu_ns += on_cpu_ns;
  }
  return cost;
}

// Requests answered by `queue` in `window` with `clients` requesters at
// once, counted only once every requester is connected.
long Answered(const std::string& url, const std::string& queue, int clients,
              std::chrono::milliseconds window) {
  std::atomic<int> ready{0};
  std::atomic<bool> counting{false}, stop{false};
  std::atomic<long> answered{0};
  std::vector<std::jthread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      amqp_connection_state_t conn = Connect(url);
      amqp_basic_consume(conn, 1, amqp_cstring_bytes("amq.rabbitmq.reply-to"), amqp_empty_bytes, 0,
                         1, 0, amqp_empty_table);
      ++ready;
      while (!stop) {
        RoundTrips(conn, queue, 1);
        if (counting) ++answered;
      }
      amqp_connection_close(conn, AMQP_REPLY_SUCCESS);
      amqp_destroy_connection(conn);
    });
  }
  while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  counting = true;
  std::this_thread::sleep_for(window);
  counting = false;
  stop = true;
  threads.clear();
  return answered.load();
}

// Runs BareServer on `queue` in a new process of this program, until it
// is killed; its process id, or 0.
pid_t SpawnBareServer(const std::string& url, const std::string& queue) {
  std::string self_path = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<std::string> words = {self_path, url, "--bare-server", queue};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, self_path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return 0;
  return pid;
}

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

// Sequential round trips, each to a queue picked at random.
int Spread(const std::string& url, int total, std::vector<std::string> queues) {
  amqp_connection_state_t client = Connect(url);
  amqp_basic_consume(client, 1, amqp_cstring_bytes("amq.rabbitmq.reply-to"), amqp_empty_bytes, 0, 1,
                     0, amqp_empty_table);
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<size_t> pick(0, queues.size() - 1);
  std::vector<double> micros;
  for (int i = 0; i < total; ++i) {
    auto one = RoundTrips(client, queues[pick(random)], 1);
    micros.push_back(one.front());
  }
  amqp_connection_close(client, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(client);
  std::printf("round trips: %d, sequential, \"version\", each to one of %zu queues at random\n",
              total, queues.size());
  std::printf("median %.1f us, p99 %.1f us, max %.1f us\n", Percentile(micros, 0.5),
              Percentile(micros, 0.99), Percentile(micros, 1.0));
  return 0;
}

// Round trips of one body to two queues in turn.
int Pairs(const std::string& url, int total, size_t body_bytes, const std::string& a,
          const std::string& b) {
  amqp_connection_state_t client = Connect(url);
  amqp_basic_consume(client, 1, amqp_cstring_bytes("amq.rabbitmq.reply-to"), amqp_empty_bytes, 0, 1,
                     0, amqp_empty_table);
  std::string body(body_bytes, 'x');
  for (size_t i = 63; i < body.size(); i += 64) body[i] = '\n';
  std::vector<double> first, second, differences;
  for (int i = 0; i < total; ++i) {
    double ta, tb;
    if (i % 2 == 0) {
      ta = RoundTrips(client, a, 1, body).front();
      tb = RoundTrips(client, b, 1, body).front();
    } else {
      tb = RoundTrips(client, b, 1, body).front();
      ta = RoundTrips(client, a, 1, body).front();
    }
    first.push_back(ta);
    second.push_back(tb);
    differences.push_back(tb - ta);
  }
  amqp_connection_close(client, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(client);
  std::printf("round trips: %d to each queue in turn, %zu-byte body\n", total, body_bytes);
  std::printf("%-8s median %8.1f us, p99 %8.1f us  (%s)\n", "A", Percentile(first, 0.5),
              Percentile(first, 0.99), a.c_str());
  std::printf("%-8s median %8.1f us, p99 %8.1f us  (%s)\n", "B", Percentile(second, 0.5),
              Percentile(second, 0.99), b.c_str());
  const double added = Percentile(differences, 0.5);
  std::printf("B - A of each pair: median %+.1f us (%+.1f %% of A's median), p99 %+.1f us\n", added,
              100.0 * added / Percentile(first, 0.5), Percentile(differences, 0.99));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[2]) == "--bare-server") {
    BareServer(argv[1], argv[3], std::stop_token{});  // until killed
    return 0;
  }
  if (argc == 7 && std::string(argv[2]) == "--pairs") {
    return Pairs(argv[1], std::atoi(argv[3]), static_cast<size_t>(std::atol(argv[4])), argv[5],
                 argv[6]);
  }
  if (argc > 4 && std::string(argv[2]) == "--spread") {
    return Spread(argv[1], std::atoi(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
  }
  if (argc < 2 || argc == 4) {
    std::fprintf(stderr, "usage: amqp_roundtrip_bench AMQP_URI [ROUND_TRIPS [QUEUE PID]]\n"
                 "       amqp_roundtrip_bench AMQP_URI --spread ROUND_TRIPS QUEUE...\n"
                 "       amqp_roundtrip_bench AMQP_URI --pairs ROUND_TRIPS BODY_BYTES A B\n");
    return 2;
  }
  const std::string url = argv[1];
  const int total = argc > 2 ? std::atoi(argv[2]) : 10000;
  const std::string suffix = std::to_string(::getpid());
  const long self = ::getpid();

  auto connection = posnode::rabbitmq::Connection::Dial(url);
  if (!connection) {
    std::fprintf(stderr, "%s\n", connection.error().text().c_str());
    return 2;
  }
  const std::string served_queue = "bench-posnode-" + suffix;
  const std::string bare_queue = "bench-bare-" + suffix;
  std::jthread served(
      [&](std::stop_token stop) { (*connection)->Serve(served_queue, posnode::DeviceQueueAction, stop); });
  std::jthread bare([&](std::stop_token stop) { BareServer(url, bare_queue, stop); });
  // The same loop as a process of its own, as the service is one: a request
  // to it costs the switches between processes that the in-process loop,
  // sharing the requester's address space, is spared. Twice, so that the
  // second, set against the first, shows how far two identical servers
  // differ in one run on this machine.
  const std::string apart_queue = "bench-bare-apart-" + suffix;
  const std::string again_queue = "bench-bare-again-" + suffix;
  const pid_t apart = SpawnBareServer(url, apart_queue);
  const pid_t again = SpawnBareServer(url, again_queue);
  if (apart <= 0 || again <= 0) {
    std::fprintf(stderr, "cannot start the bare loop's own process\n");
    return 2;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long main_tid = static_cast<long>(::syscall(SYS_gettid));

  struct Target {
    std::string name;
    std::string queue;
    size_t baseline;             // the row its ratios are against
    std::function<Cost()> cost;  // of the serving side
    std::vector<double> micros{};
    Cost spent{};
    std::vector<double> answered{};  // with 8 clients at once, per window
  };
  std::vector<Target> targets = {
      {"bare rabbitmq-c (in process)", bare_queue, 0,
       [&] { return ThreadCost(self, g_bare_tid.load()); }},
      {"posnode Serve (in process)", served_queue, 0,
       [&] { return ThreadCost(self, 0, {main_tid, g_bare_tid.load()}); }},
      {"bare rabbitmq-c (a process)", apart_queue, 2, [apart] { return ThreadCost(apart); }},
      {"the same, another process", again_queue, 2, [again] { return ThreadCost(again); }},
  };
  if (argc > 4) {
    const long pid = std::atol(argv[4]);
    targets.push_back({"posnode (the service)", argv[3], 2, [pid] { return ThreadCost(pid); }});
  }

  amqp_connection_state_t client = Connect(url);
  amqp_basic_consume(client, 1, amqp_cstring_bytes("amq.rabbitmq.reply-to"), amqp_empty_bytes, 0, 1,
                     0, amqp_empty_table);
  for (auto& target : targets) RoundTrips(client, target.queue, 100);  // warm-up
  const int rounds = 10;
  for (int r = 0; r < rounds; ++r) {  // interleaved, so drift hits all alike
    for (auto& target : targets) {
      Cost before = target.cost();
      auto micros = RoundTrips(client, target.queue, total / rounds);
      Cost after = target.cost();
      target.spent.switches += after.switches - before.switches;
      target.spent.cpu_ns += after.cpu_ns - before.cpu_ns;
      target.micros.insert(target.micros.end(), micros.begin(), micros.end());
    }
  }
  amqp_connection_close(client, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(client);

  // Throughput: short windows, interleaved like the round trips.
  const int clients = 8, windows = 8;
  const auto window = std::chrono::milliseconds(2000);
  for (int w = 0; w < windows; ++w) {
    for (auto& target : targets) {
      target.answered.push_back(
          static_cast<double>(Answered(url, target.queue, clients, window)));
    }
  }
  const double seconds = std::chrono::duration<double>(window).count() * windows;

  std::printf("round trips: %zu each, sequential, \"version\"; then %d clients at once, %d windows "
              "of %.1f s each\n",
              targets.front().micros.size(), clients, windows,
              std::chrono::duration<double>(window).count());
  std::printf("%-29s %9s %9s %8s %8s %8s %7s %11s %6s %11s\n", "", "median us", "p99 us",
              "x median", "x p99", "switches", "CPU us", "8 clients/s", "x", "x windows");
  for (auto& target : targets) {
    const Target& base = targets[target.baseline];
    const double n = static_cast<double>(target.micros.size());
    const double median = Percentile(target.micros, 0.5), p99 = Percentile(target.micros, 0.99);
    // Each window against the base's window just before it: a disturbance
    // of the machine moves one pair, not the median of the pairs.
    std::vector<double> ratios;
    double answered = 0;
    for (size_t w = 0; w < target.answered.size(); ++w) {
      ratios.push_back(target.answered[w] / base.answered[w]);
      answered += target.answered[w];
    }
    std::printf("%-29s %9.1f %9.1f %8.3f %8.3f %8.2f %7.1f %11.0f %6.3f %5.3f-%5.3f\n",
                target.name.c_str(), median, p99, median / Percentile(base.micros, 0.5),
                p99 / Percentile(base.micros, 0.99), static_cast<double>(target.spent.switches) / n,
                static_cast<double>(target.spent.cpu_ns) / 1000.0 / n, answered / seconds,
                Percentile(ratios, 0.5), Percentile(ratios, 0.0), Percentile(ratios, 1.0));
  }
  std::printf("(switches and CPU per request, of the serving side; x: against the bare loop in the "
              "same kind of place, in the benchmark's process or a process of its own; for the "
              "clients, the median and range of the windows' ratios)\n");
  for (pid_t pid : {apart, again}) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  served.request_stop();
  bare.request_stop();
  return 0;
}
