// The in-process queue moving 1 KiB messages (send, receive, ack) with P
// producers and C consumers, each on a thread of its own running one
// coroutine; the same traffic through a bare std::mutex + std::deque; and the
// message JSON form written and read back. Prints one JSON object per line
// for bench/bench_queue.py.
//
//     queue_memory [messages]
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "queue/backends/memory.hpp"

namespace {

using namespace zorv;
using namespace zorv::queue;
using Clock = std::chrono::steady_clock;

const std::string kPayload(1024, 'x');

double p99(std::vector<double>& v);

struct Figures {
    double msgs_per_sec = 0;
    double p99_send_us = 0, p99_receive_us = 0;
    // The longest single send and receive: what the most overtaken caller
    // waited, the fairness figure.
    double max_send_us = 0, max_receive_us = 0;
};

double max_of(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

Figures figures(long total, double secs, std::vector<double>& s, std::vector<double>& r) {
    Figures f{static_cast<double>(total) / secs, 0, 0, max_of(s), max_of(r)};
    f.p99_send_us = p99(s);
    f.p99_receive_us = p99(r);
    return f;
}

double p99(std::vector<double>& v) {
    if (v.empty()) return 0;
    size_t k = v.size() * 99 / 100;
    std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(k), v.end());
    return v[k];
}

double us_since(Clock::time_point t) { return std::chrono::duration<double, std::micro>(Clock::now() - t).count(); }

Figures zorv_queue(int producers, int consumers, long total) {
    auto q = make_memory_queue("bench");
    long per_producer = total / producers;
    total = per_producer * producers;
    std::atomic<long> received{0};
    std::vector<std::vector<double>> send_lat(producers), recv_lat(consumers);
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            asio::io_context ctx(1);
            auto& lat = send_lat[p];
            lat.reserve(per_producer);
            asio::co_spawn(ctx, [&]() -> Async<void> {
                auto prod = std::move(*co_await q->create_producer());
                for (long i = 0; i < per_producer; ++i) {
                    auto t = Clock::now();
                    auto r = co_await prod->send(QueueMessage::make(kPayload));
                    lat.push_back(us_since(t));
                    if (!r) std::abort();
                }
            }, asio::detached);
            ctx.run();
        });
    }
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&, c] {
            asio::io_context ctx(1);
            auto& lat = recv_lat[c];
            lat.reserve(total / consumers + 1024);
            asio::co_spawn(ctx, [&, c]() -> Async<void> {
                auto cons = std::move(*co_await q->create_consumer("c" + std::to_string(c)));
                while (received.load(std::memory_order_relaxed) < total) {
                    auto t = Clock::now();
                    auto r = co_await cons->receive();
                    if (!r) std::abort();
                    if (!*r) {
                        // Nothing queued: let the producers run, as the floor's
                        // consumers do below.
                        std::this_thread::yield();
                        continue;
                    }
                    auto a = co_await cons->ack(std::move((*r)->id));
                    lat.push_back(us_since(t));
                    received.fetch_add(1, std::memory_order_relaxed);
                }
            }, asio::detached);
            ctx.run();
        });
    }
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> s, r;
    for (auto& v : send_lat) s.insert(s.end(), v.begin(), v.end());
    for (auto& v : recv_lat) r.insert(r.end(), v.begin(), v.end());
    return figures(total, secs, s, r);
}

// The floor: the same messages through one mutex-guarded deque.
Figures mutex_deque(int producers, int consumers, long total) {
    std::mutex m;
    std::deque<QueueMessage> d;
    long per_producer = total / producers;
    total = per_producer * producers;
    std::atomic<long> received{0};
    std::vector<std::vector<double>> send_lat(producers), recv_lat(consumers);
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int p = 0; p < producers; ++p) {
        threads.emplace_back([&, p] {
            auto& lat = send_lat[p];
            lat.reserve(per_producer);
            for (long i = 0; i < per_producer; ++i) {
                auto t = Clock::now();
                QueueMessage msg = QueueMessage::make(kPayload);
                {
                    std::lock_guard lk(m);
                    d.push_back(std::move(msg));
                }
                lat.push_back(us_since(t));
            }
        });
    }
    for (int c = 0; c < consumers; ++c) {
        threads.emplace_back([&, c] {
            auto& lat = recv_lat[c];
            lat.reserve(total / consumers + 1024);
            while (received.load(std::memory_order_relaxed) < total) {
                auto t = Clock::now();
                std::optional<QueueMessage> got;
                {
                    std::lock_guard lk(m);
                    if (!d.empty()) {
                        got.emplace(std::move(d.front()));
                        d.pop_front();
                    }
                }
                if (!got) {
                    std::this_thread::yield();
                    continue;
                }
                lat.push_back(us_since(t));
                received.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    for (auto& t : threads) t.join();
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> s, r;
    for (auto& v : send_lat) s.insert(s.end(), v.begin(), v.end());
    for (auto& v : recv_lat) r.insert(r.end(), v.begin(), v.end());
    return figures(total, secs, s, r);
}

// Writing and reading back the JSON form of a message with a 1 KiB payload
// of every byte value in turn; microseconds per round trip.
double json_round_trip(long n) {
    std::string payload;
    for (int i = 0; i < 1024; ++i) payload += static_cast<char>(i % 256);
    QueueMessage m = QueueMessage::make(payload);
    size_t sink = 0;
    auto start = Clock::now();
    for (long i = 0; i < n; ++i) {
        std::string text = to_json(m);
        auto back = from_json(text);
        if (!back) std::abort();
        sink += back->payload.size();
    }
    double us = us_since(start) / static_cast<double>(n);
    if (sink == 0) std::abort();
    return us;
}

void print(const char* name, int p, int c, const Figures& f) {
    std::printf("{\"bench\":\"%s\",\"producers\":%d,\"consumers\":%d,\"msgs_per_sec\":%.0f,"
                "\"p99_send_us\":%.3f,\"p99_receive_us\":%.3f,\"max_send_us\":%.1f,\"max_receive_us\":%.1f}\n",
                name, p, c, f.msgs_per_sec, f.p99_send_us, f.p99_receive_us, f.max_send_us, f.max_receive_us);
}

}  // namespace

int main(int argc, char** argv) {
    long n = argc > 1 ? std::atol(argv[1]) : 200000;
    for (auto [p, c] : {std::pair{1, 1}, std::pair{4, 4}}) {
        // Best of three, each pair of runs side by side.
        Figures zq, md;
        for (int round = 0; round < 3; ++round) {
            Figures a = zorv_queue(p, c, n), b = mutex_deque(p, c, n);
            if (a.msgs_per_sec > zq.msgs_per_sec) zq = a;
            if (b.msgs_per_sec > md.msgs_per_sec) md = b;
        }
        print("zorv", p, c, zq);
        print("mutex_deque", p, c, md);
    }
    double best = 1e9;
    for (int round = 0; round < 3; ++round) best = std::min(best, json_round_trip(20000));
    std::printf("{\"bench\":\"json\",\"us_per_round_trip\":%.3f}\n", best);
    return 0;
}
