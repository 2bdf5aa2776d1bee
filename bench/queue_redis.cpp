// The Redis queue at concurrency 1: N messages of 1 KiB sent one by one
// (RPUSH), then received one by one (BLMOVE), then the same again with each
// message acked; then received ten at a time and handed back (a batch
// receive that failed). The server comes from ZORV_BENCH_REDIS_URL. Prints
// one JSON object for bench/bench_queue_redis.py.
//
//     queue_redis [messages]
//
// With --older-half HELD: one consumer receives HELD messages of 1 KiB and
// hands back the older half while it holds the newer half; prints the time of
// the hand_back and its longest server call (EVAL), read from the server's
// SLOWLOG, which this mode reconfigures: give it a server of its own.
#include <hiredis/hiredis.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "queue/backends/redis.hpp"

using namespace zorv;
using namespace zorv::queue;
using Clock = std::chrono::steady_clock;

namespace {

// Commands of the --older-half mode: a failure ends the process.
Async<RedisReply> must(RedisConnection& admin, std::vector<std::string> args) {
    auto r = co_await admin.command(args);
    if (!r) {
        std::fprintf(stderr, "%s: %s\n", args.front().c_str(), r.error().display().c_str());
        std::exit(1);
    }
    co_return std::move(*r);
}

// The longest EVAL in a SLOWLOG reply (entries: id, time, duration in
// microseconds, arguments, ...) and how many there are.
std::pair<long long, long long> longest_eval(const redisReply* log) {
    long long longest_us = 0, calls = 0;
    for (size_t i = 0; log->type == REDIS_REPLY_ARRAY && i < log->elements; ++i) {
        const redisReply* e = log->element[i];
        if (e->type != REDIS_REPLY_ARRAY || e->elements < 4 || e->element[3]->type != REDIS_REPLY_ARRAY ||
            e->element[3]->elements == 0)
            continue;
        const redisReply* cmd = e->element[3]->element[0];
        if (cmd->type != REDIS_REPLY_STRING || cmd->len != 4 || strncasecmp(cmd->str, "EVAL", 4) != 0) continue;
        ++calls;
        longest_us = std::max(longest_us, e->element[2]->integer);
    }
    return {longest_us, calls};
}

int older_half(const std::shared_ptr<RedisClient>& client, long held) {
    RedisQueue q("zorv-bench-held", client);
    auto admin = client->connect();
    if (!admin) {
        std::fprintf(stderr, "%s\n", admin.error().display().c_str());
        return 1;
    }
    double seconds = 0;
    long long longest_us = 0, calls = 0;
    std::string error;
    // Built outside the coroutine: GCC 12 rejects braced lists of string
    // literals inside one.
    using Args = std::vector<std::string>;
    const Args log_all = {"CONFIG", "SET", "slowlog-log-slower-than", "100", "slowlog-max-len", "1000000"};
    const Args log_defaults = {"CONFIG", "SET", "slowlog-log-slower-than", "10000", "slowlog-max-len", "128"};
    const Args reset = {"SLOWLOG", "RESET"}, get = {"SLOWLOG", "GET", "-1"};
    asio::io_context ctx(1);
    asio::co_spawn(ctx, [&]() -> Async<void> {
        (void)co_await q.del();
        auto p = std::move(*co_await q.create_producer());
        auto c = std::move(*co_await q.create_consumer("bench"));
        const std::string payload(1024, 'x');
        for (long i = 0; i < held; ++i)
            if (!co_await p->send(QueueMessage::make(payload))) std::abort();
        std::vector<QueueMessage> older;
        for (long i = 0; i < held; ++i) {
            auto r = co_await c->receive();
            if (!r || !*r) std::abort();
            if (i < held / 2) older.push_back(std::move(**r));
        }
        // Every server call of the hand_back that takes 100 us or more.
        RedisConnection& a = **admin;
        (void)co_await must(a, log_all);
        (void)co_await must(a, reset);
        auto t = Clock::now();
        auto back = co_await c->hand_back(std::move(older));
        seconds = std::chrono::duration<double>(Clock::now() - t).count();
        if (!back) error = back.error().display();
        auto log = co_await must(a, get);
        std::tie(longest_us, calls) = longest_eval(log.get());
        (void)co_await must(a, log_defaults);
        (void)co_await must(a, reset);
        (void)co_await q.del();
    }, asio::detached);
    ctx.run();
    for (char& ch : error)
        if (ch == '"' || ch == '\\' || static_cast<unsigned char>(ch) < 0x20) ch = ' ';
    std::printf("{\"held\":%ld,\"seconds\":%.4f,\"longest_ms\":%.3f,\"slow_calls\":%lld,\"error\":\"%s\"}\n", held,
                seconds, static_cast<double>(longest_us) / 1000.0, calls, error.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* url = std::getenv("ZORV_BENCH_REDIS_URL");
    auto client = RedisClient::open(url ? url : "redis://127.0.0.1:6379");
    if (!client) {
        std::fprintf(stderr, "%s\n", client.error().display().c_str());
        return 1;
    }
    if (argc > 2 && std::strcmp(argv[1], "--older-half") == 0) return older_half(*client, std::atol(argv[2]));
    long n = argc > 1 ? std::atol(argv[1]) : 10000;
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
