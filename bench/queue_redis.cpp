// The Redis queue at concurrency 1: N messages of 1 KiB sent one by one
// (RPUSH), then received one by one (BLMOVE), then the same again with each
// message acked; then received ten at a time and handed back (a batch
// receive that failed). The server comes from ZORV_BENCH_REDIS_URL. Prints
// one JSON object for bench/bench_queue_redis.py.
//
//     queue_redis [messages]
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "queue/backends/redis.hpp"

using namespace zorv;
using namespace zorv::queue;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
    long n = argc > 1 ? std::atol(argv[1]) : 10000;
    const char* url = std::getenv("ZORV_BENCH_REDIS_URL");
    auto client = RedisClient::open(url ? url : "redis://127.0.0.1:6379");
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().display().c_str());
        return 1;
    }
    RedisQueue q("zorv-bench-queue", *client);
    double send_us = 0, recv_us = 0, recv_ack_us = 0, hand_back_us = 0;
    asio::io_context ctx(1);
    asio::co_spawn(ctx, [&]() -> Async<void> {
        (void)co_await q.purge();
        auto p = std::move(*co_await q.create_producer());
        auto c = std::move(*co_await q.create_consumer("bench"));
        const std::string payload(1024, 'x');
        auto timed = [&](auto&& body) -> Async<double> {
            auto t = Clock::now();
            for (long i = 0; i < n; ++i) co_await body();
            co_return std::chrono::duration<double, std::micro>(Clock::now() - t).count() / static_cast<double>(n);
        };
        for (int round = 0; round < 2; ++round) {
            send_us = co_await timed([&]() -> Async<void> {
                auto r = co_await p->send(QueueMessage::make(payload));
                if (!r) std::abort();
            });
            if (round == 0) {
                recv_ack_us = co_await timed([&]() -> Async<void> {
                    auto r = co_await c->receive();
                    if (!r || !*r) std::abort();
                    auto a = co_await c->ack((*r)->id);
                    if (!a) std::abort();
                });
            } else {
                // Left unsettled in the processing list, which goes at the end.
                recv_us = co_await timed([&]() -> Async<void> {
                    auto r = co_await c->receive();
                    if (!r || !*r) std::abort();
                });
            }
        }
        // Ten received, then given back to the head of the queue: the time of
        // the hand_back alone, per batch.
        (void)co_await q.purge();
        auto h = std::move(*co_await q.create_consumer("bench"));
        for (long i = 0; i < n; ++i) {
            auto sent = co_await p->send(QueueMessage::make(payload));
            if (!sent) std::abort();
        }
        const long batches = n / 10;
        Clock::duration spent{};
        for (long b = 0; b < batches; ++b) {
            std::vector<QueueMessage> taken;
            for (int i = 0; i < 10; ++i) {
                auto r = co_await h->receive();
                if (!r || !*r) std::abort();
                taken.push_back(std::move(**r));
            }
            auto t = Clock::now();
            auto back = co_await h->hand_back(std::move(taken));
            spent += Clock::now() - t;
            if (!back) std::abort();
        }
        if (batches)
            hand_back_us = std::chrono::duration<double, std::micro>(spent).count() / static_cast<double>(batches);
        (void)co_await q.purge();
    }, asio::detached);
    ctx.run();
    std::printf("{\"send_us\":%.3f,\"receive_us\":%.3f,\"receive_ack_us\":%.3f,\"hand_back_us\":%.3f}\n", send_us,
                recv_us, recv_ack_us, hand_back_us);
    return 0;
}
