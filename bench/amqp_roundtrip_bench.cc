// Round trips of "version" requests through posnode's queue server and
// through a bare rabbitmq-c consume/reply loop, against the same broker.
//
//   amqp_roundtrip_bench AMQP_URI [ROUND_TRIPS]
//
// Prints the median and 99th percentile of each, and their ratio. The
// client is the same plain rabbitmq-c requester for both.
#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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
void BareServer(const std::string& url, const std::string& queue, std::stop_token stop) {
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
std::vector<double> RoundTrips(amqp_connection_state_t conn, const std::string& queue, int count) {
  std::vector<double> micros;
  for (int i = 0; i < count; ++i) {
    std::string id = std::to_string(i);
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_REPLY_TO_FLAG | AMQP_BASIC_CORRELATION_ID_FLAG;
    props.reply_to = amqp_cstring_bytes("amq.rabbitmq.reply-to");
    props.correlation_id = amqp_cstring_bytes(id.c_str());
    auto start = Clock::now();
    amqp_basic_publish(conn, 1, amqp_empty_bytes, amqp_cstring_bytes(queue.c_str()), 0, 0, &props,
                       amqp_cstring_bytes("version"));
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

double Percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  size_t index = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: amqp_roundtrip_bench AMQP_URI [ROUND_TRIPS]\n");
    return 2;
  }
  const std::string url = argv[1];
  const int total = argc > 2 ? std::atoi(argv[2]) : 2000;
  const std::string suffix = std::to_string(::getpid());
  const std::string served_queue = "bench-posnode-" + suffix;
  const std::string bare_queue = "bench-bare-" + suffix;

  auto connection = posnode::rabbitmq::Connection::Dial(url);
  if (!connection) {
    std::fprintf(stderr, "%s\n", connection.error().text().c_str());
    return 2;
  }
  std::jthread served(
      [&](std::stop_token stop) { (*connection)->Serve(served_queue, posnode::Action, stop); });
  std::jthread bare([&](std::stop_token stop) { BareServer(url, bare_queue, stop); });
  std::this_thread::sleep_for(std::chrono::seconds(1));

  amqp_connection_state_t client = Connect(url);
  amqp_basic_consume(client, 1, amqp_cstring_bytes("amq.rabbitmq.reply-to"), amqp_empty_bytes, 0, 1,
                     0, amqp_empty_table);
  RoundTrips(client, served_queue, 100);  // warm-up
  RoundTrips(client, bare_queue, 100);
  std::vector<double> posnode_us, bare_us;
  const int rounds = 4;
  for (int r = 0; r < rounds; ++r) {  // interleaved, so drift hits both alike
    auto a = RoundTrips(client, served_queue, total / rounds);
    auto b = RoundTrips(client, bare_queue, total / rounds);
    posnode_us.insert(posnode_us.end(), a.begin(), a.end());
    bare_us.insert(bare_us.end(), b.begin(), b.end());
  }
  double pm = Percentile(posnode_us, 0.5), p99 = Percentile(posnode_us, 0.99);
  double bm = Percentile(bare_us, 0.5), b99 = Percentile(bare_us, 0.99);
  std::printf("round trips: %zu each, sequential, \"version\"\n", posnode_us.size());
  std::printf("posnode Serve : median %8.1f us   p99 %8.1f us\n", pm, p99);
  std::printf("bare rabbitmq-c: median %8.1f us   p99 %8.1f us\n", bm, b99);
  std::printf("ratio posnode/bare: median %.3f   p99 %.3f\n", pm / bm, p99 / b99);
  amqp_connection_close(client, AMQP_REPLY_SUCCESS);
  amqp_destroy_connection(client);
  served.request_stop();
  bare.request_stop();
  return 0;
}
