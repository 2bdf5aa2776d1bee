// The AMQP queue at concurrency 1: N messages of 1 KiB published with
// confirms (one send_batch; and N/10 with one send each, scaled to N), then
// consumed with an ack each. The broker comes from ZORV_BENCH_AMQP_URL. Prints one
// JSON object for bench/bench_queue_amqp.py.
//
//     queue_amqp [messages]
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "queue/backends/amqp.hpp"

using namespace zorv;
using namespace zorv::queue;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

Async<double> consume_all(QueueConsumer& c, long n) {
    auto t = Clock::now();
    for (long i = 0; i < n; ++i) {
        auto r = co_await c.receive();
        if (!r || !*r) std::abort();
        auto a = co_await c.ack((*r)->id);
        if (!a) std::abort();
    }
    co_return seconds_since(t);
}

Async<int> bench(long n, std::string url) {
    std::string name = "zorv-bench-amqp-" + std::to_string(::getpid());
    auto q = co_await RabbitMQQueue::make(name, url);
    if (!q) {
        std::fprintf(stderr, "%s\n", q.error().display().c_str());
        co_return 1;
    }
    auto p = std::move(*co_await (*q)->create_producer());
    auto c = std::move(*co_await (*q)->create_consumer("bench"));
    const std::string payload(1024, 'x');

    std::vector<QueueMessage> batch;
    for (long i = 0; i < n; ++i) batch.push_back(QueueMessage::make(payload));
    auto t = Clock::now();
    if (!co_await p->send_batch(std::move(batch))) std::abort();
    double batch_publish = seconds_since(t);
    double batch_consume = co_await consume_all(*c, n);

    // Each send waits for its own confirm, which the broker gives once the
    // message is on disk: a tenth as many keep the run short.
    long m = std::max(1L, n / 10);
    t = Clock::now();
    for (long i = 0; i < m; ++i)
        if (!co_await p->send(QueueMessage::make(payload))) std::abort();
    double single_publish = seconds_since(t) * static_cast<double>(n) / static_cast<double>(m);
    double single_consume = co_await consume_all(*c, m) * static_cast<double>(n) / static_cast<double>(m);

    c.reset();
    (void)co_await (*q)->del();
    std::printf("{\"batch_publish_s\": %.4f, \"batch_consume_s\": %.4f, \"single_publish_s\": %.4f, "
                "\"single_consume_s\": %.4f}\n",
                batch_publish, batch_consume, single_publish, single_consume);
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    long n = argc > 1 ? std::atol(argv[1]) : 10000;
    const char* url = std::getenv("ZORV_BENCH_AMQP_URL");
    return run_blocking(bench(n, url ? url : "amqp://guest:guest@127.0.0.1:5672/%2f"));
}
