// What the box's events take in memory while the broker is away: the heap
// in use before and after raising events until the buffer is full (and
// beyond, when the oldest are dropped), with printer-state fields of a
// typical size.
//
// Usage: events_buffer_bench [EVENTS]   (default 1000, the bound)
#include <malloc.h>

#include <cstdio>
#include <cstdlib>

#include "events/events.h"

int main(int argc, char** argv) {
  const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
  auto in_use = [] { return mallinfo2().uordblks; };
  const size_t before = in_use();
  {
    posnode::events::Events events(
        posnode::events::Options{}, [] { return std::string("3a404fa4-88a8-4a7d-ab42-15eac099a11a"); },
        [] { return std::shared_ptr<posnode::rabbitmq::Connection>(); });
    for (long i = 0; i < count; ++i) {
      events.Raise("printer.status",
                   {{"peripheralUid", "3a404fa4-88a8-4a7d-ab42-15eac099a11a-04b8-0e03"},
                    {"name", "Epson TM-T20"},
                    {"status", i % 2 ? "paper-end" : "ready"},
                    {"statusText", i % 2 ? "out of paper" : "ready"},
                    {"before", i % 2 ? "ready" : "paper-end"}});
    }
    const size_t after = in_use();
    const auto state = events.state();
    std::printf("events raised %ld, waiting %zu, dropped %llu\n", count, state.waiting,
                static_cast<unsigned long long>(state.dropped));
    std::printf("heap in use for them: %zu bytes (%.0f bytes an event waiting)\n", after - before,
                state.waiting ? static_cast<double>(after - before) / state.waiting : 0.0);
  }
  return 0;
}
