/*
 * Tests AsyncRwLock from three kinds of caller: coroutines on asio io_contexts (read/write), plain
 * threads (blocking_read/blocking_write) and the non-waiting try_read/try_write. reader and writer
 * log "name+" on taking the lock and "name-" on leaving it, and spawn_at staggers their start so
 * each expected log fixes both who waits and who shares. Other tests cover guard moves, waiters
 * whose io_context is destroyed, poisoning by a writer that throws, bounded overtaking of a woken
 * writer, and stress runs that count writes to detect a lost update.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async_rwlock.hpp"

namespace {

using namespace zorv;
using namespace std::chrono_literals;
using Lock = AsyncRwLock<int>;
using Log = std::vector<std::string>;

// Waits on a timer bound to the coroutine's own executor, so it suspends the coroutine without
// blocking the thread.
Async<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Takes the lock, notes when it has it and when it lets go.
Async<void> reader(Lock& lock, Log& log, std::string name, std::chrono::milliseconds hold) {
    // The guard comes back as an expected; a refusal is logged as "name failed", so it shows up as
    // a log mismatch.
    auto g = co_await lock.read(name);
    if (!g) co_return log.push_back(name + " failed");
    log.push_back(name + "+");
    co_await sleep_for(hold);
    log.push_back(name + "-");
}

Async<void> writer(Lock& lock, Log& log, std::string name, std::chrono::milliseconds hold) {
    auto g = co_await lock.write(name);
    if (!g) co_return log.push_back(name + " failed");
    log.push_back(name + "+");
    // The first * unwraps the expected and the second reaches the protected value.
    ++**g;
    co_await sleep_for(hold);
    log.push_back(name + "-");
}

// Spawns `op` after `delay`, so arrival order is fixed.
void spawn_at(asio::io_context& ctx, std::chrono::milliseconds delay, Async<void> op) {
    asio::co_spawn(
        ctx,
        [](std::chrono::milliseconds d, Async<void> o) -> Async<void> {
            co_await sleep_for(d);
            co_await std::move(o);
        }(delay, std::move(op)),
        asio::detached);
}

TEST(AsyncRwLock, ArrivalOrderDecidesWhoWaits) {
    struct Case {
        const char* name;
        // Example, "writer priority": r0 holds from 0 to 30 ms, w1 queues at 5, r2 arrives at 10
        // and queues behind w1 although only a reader holds the lock, so w1 runs from 30 to 60 and
        // r2 from 60 to 90.
        std::vector<std::pair<char, int>> arrivals;  // kind, start ms (each holds 30 ms)
        Log expected;
    };
    const std::vector<Case> cases = {
        {"readers share", {{'r', 0}, {'r', 5}}, {"r0+", "r1+", "r0-", "r1-"}},
        {"writer excludes readers", {{'w', 0}, {'r', 5}}, {"w0+", "w0-", "r1+", "r1-"}},
        {"writer waits for readers", {{'r', 0}, {'w', 5}}, {"r0+", "r0-", "w1+", "w1-"}},
        {"writers take turns", {{'w', 0}, {'w', 5}}, {"w0+", "w0-", "w1+", "w1-"}},
        // A waiting writer keeps later readers out, though a reader holds it.
        {"writer priority",
         {{'r', 0}, {'w', 5}, {'r', 10}},
         {"r0+", "r0-", "w1+", "w1-", "r2+", "r2-"}},
        // Readers queued behind a writer all get in together.
        {"queued readers enter together",
         {{'w', 0}, {'r', 5}, {'r', 10}},
         {"w0+", "w0-", "r1+", "r2+", "r1-", "r2-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Lock lock;
        Log log;
        asio::io_context ctx;
        int i = 0;
        for (auto [kind, at] : c.arrivals) {
            // Names are the kind plus the arrival index, so a reader arriving second is "r1".
            std::string name = std::string(1, kind) + std::to_string(i++);
            spawn_at(ctx, std::chrono::milliseconds(at),
                     kind == 'r' ? reader(lock, log, name, 30ms) : writer(lock, log, name, 30ms));
        }
        ctx.run();
        EXPECT_EQ(log, c.expected);
        EXPECT_FALSE(lock.is_poisoned());
        // A successful try_write afterwards shows every guard was released.
        auto w = lock.try_write("after");
        ASSERT_TRUE(w.has_value()) << "the lock was left held";
    }
}

TEST(AsyncRwLock, TryNeverWaits) {
    struct Case {
        const char* held;  // "", "read", "write"
        bool read_ok, write_ok;
    };
    // An empty held string means nothing holds the lock during the probes.
    for (auto c : {Case{"", true, true}, Case{"read", true, false}, Case{"write", false, false}}) {
        SCOPED_TRACE(c.held);
        Lock lock(7);
        std::optional<Lock::ReadGuard> r;
        std::optional<Lock::WriteGuard> w;
        // The guard sits in an optional so it stays alive through both probes.
        if (std::string(c.held) == "read") r.emplace(*lock.try_read("hold"));
        if (std::string(c.held) == "write") w.emplace(*lock.try_write("hold"));
        {
            auto got = lock.try_read("probe read");
            EXPECT_EQ(got.has_value(), c.read_ok);
            if (got) EXPECT_EQ(**got, 7);
            else {
                EXPECT_FALSE(got.error().poisoned);
                // A refusal that is not caused by poisoning carries this message, with the
                // caller's label appended.
                EXPECT_EQ(got.error().display(), "Lock acquisition failed: probe read");
            }
        }
        auto got = lock.try_write("probe write");
        EXPECT_EQ(got.has_value(), c.write_ok);
        if (!got) EXPECT_FALSE(got.error().poisoned);
    }
}

TEST(AsyncRwLock, TryReadRefusedWhileWriterWaits) {
    Lock lock;
    auto r = lock.try_read("first");
    ASSERT_TRUE(r);
    asio::io_context ctx;
    bool wrote = false;
    asio::co_spawn(ctx, [&]() -> Async<void> {
        auto w = co_await lock.write("w");
        wrote = w.has_value();
    }, asio::detached);
    // poll runs only ready handlers and returns, so the writer is left suspended in the queue.
    ctx.poll();  // the writer is now queued behind the reader
    EXPECT_FALSE(lock.try_read("second"));
    EXPECT_FALSE(wrote);
    *r = {};
    ctx.run();
    EXPECT_TRUE(wrote);
}

TEST(AsyncRwLock, GuardsReleaseOnceWhenMovedOrReassigned) {
    Lock lock;
    {
        auto w = lock.try_write("w");
        ASSERT_TRUE(w);
        // Moved-from guards must not release, which the refused try_read at 742 proves after two
        // moves.
        Lock::WriteGuard moved = std::move(*w);
        *moved = 5;
        Lock::WriteGuard other;
        other = std::move(moved);
        EXPECT_FALSE(lock.try_read("while held"));
    }
    auto a = lock.try_read("a");
    auto b = lock.try_read("b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(**a, 5);
    *a = std::move(*b);  // releases one of the two reads
    EXPECT_FALSE(lock.try_write("one reader left"));
    *a = {};
    EXPECT_TRUE(lock.try_write("free"));
}

TEST(AsyncRwLock, PlainThreadsAndCoroutinesWakeEachOther) {
    Lock lock;
    std::atomic<int> stage{0};
    // A coroutine holds it; a plain thread waits in blocking_write.
    asio::io_context ctx;
    // Holds the read for 50 ms; stage 2 marks the moment just before it is released.
    asio::co_spawn(ctx, [&]() -> Async<void> {
        auto r = co_await lock.read("r");
        stage = 1;
        co_await sleep_for(50ms);
        stage = 2;
    }, asio::detached);
    std::thread t;
    asio::co_spawn(ctx, [&]() -> Async<void> {
        co_await sleep_for(5ms);
        t = std::thread([&] {
            auto w = lock.blocking_write("blocking");
            EXPECT_TRUE(w.has_value());
            EXPECT_EQ(stage.load(), 2);  // only after the reader left
            std::this_thread::sleep_for(30ms);
            **w = 42;
            stage = 3;
        });
        // Wait until the thread's write is queued (writer priority then
        // refuses new readers) or held; then this read queues behind it.
        while (stage.load() != 3 && lock.try_read("probe")) co_await sleep_for(1ms);
        // Queued behind the thread's writer, so this read sees stage 3 and the value 42.
        auto r = co_await lock.read("after");
        EXPECT_EQ(stage.load(), 3);
        EXPECT_EQ(**r, 42);
    }, asio::detached);
    ctx.run();
    // The thread is joined only after the context finishes, since the coroutine at 766 started it.
    t.join();
    auto r = lock.blocking_read("again");
    ASSERT_TRUE(r);
    EXPECT_EQ(**r, 42);
}

// A waiter whose io_context goes away must leave the lock as if it never
// came, and its frame must be freed.
TEST(AsyncRwLock, DestroyedContextTakesItsWaitersWithIt) {
    enum When { Queued, WokenNotResumed };
    for (When when : {Queued, WokenNotResumed}) {
        for (bool write : {false, true}) {
            SCOPED_TRACE(std::to_string(when) + (write ? " writer" : " reader"));
            Lock lock;
            auto held = lock.try_write("held");
            ASSERT_TRUE(held);
            auto sentinel = std::make_shared<int>(0);
            bool resumed = false;
            {
                asio::io_context ctx;
                // The lambda's copy of sentinel lives in the coroutine frame, so use_count shows
                // whether that frame still exists.
                asio::co_spawn(ctx, [&, s = sentinel]() -> Async<void> {
                    if (write) (void)co_await lock.write("w");
                    else (void)co_await lock.read("r");
                    resumed = true;
                }, asio::detached);
                ctx.poll();
                EXPECT_EQ(sentinel.use_count(), 2);
                // Releasing here hands the lock to the waiter, but ctx is destroyed at the end of
                // the block before it can resume.
                if (when == WokenNotResumed) *held = {};  // the wake-up is posted, never run
            }
            EXPECT_FALSE(resumed);
            EXPECT_EQ(sentinel.use_count(), 1) << "coroutine frame leaked";
            *held = {};
            EXPECT_TRUE(lock.try_write("afterwards")) << "a dead waiter kept the lock";
        }
    }
}

TEST(AsyncRwLock, DeadWriterDoesNotBlockLiveReaders) {
    Lock lock;
    auto r = lock.try_read("holder");
    ASSERT_TRUE(r);
    asio::io_context live;
    bool read = false;
    {
        asio::io_context doomed;
        // This writer queues behind r and then dies with doomed at the end of the block.
        asio::co_spawn(doomed, [&]() -> Async<void> { (void)co_await lock.write("w"); }, asio::detached);
        doomed.poll();
        asio::co_spawn(live, [&]() -> Async<void> {
            auto g = co_await lock.read("live");
            read = g.has_value();
        }, asio::detached);
        live.poll();
        EXPECT_FALSE(read);  // queued behind the writer
    }
    // r still holds its read: once the dead writer is gone, the live reader shares the lock with r
    // instead of staying queued.
    live.run();
    EXPECT_TRUE(read);
}

TEST(AsyncRwLock, ContextDestroyedWhileAnotherThreadReleases) {
    // Repeated to give the race between the release at 854 and the reset at 855 many chances to
    // interleave.
    for (int round = 0; round < 200; ++round) {
        Lock lock;
        auto held = lock.try_write("held");
        ASSERT_TRUE(held);
        auto ctx = std::make_unique<asio::io_context>();
        for (int i = 0; i < 4; ++i)
            asio::co_spawn(*ctx, [&lock, i]() -> Async<void> {
                if (i % 2) (void)co_await lock.write("w");
                else (void)co_await lock.read("r");
            }, asio::detached);
        ctx->poll();
        std::thread releaser([&] { *held = {}; });
        // Destroys the context and its four waiters while the releaser may be waking them.
        ctx.reset();
        releaser.join();
        EXPECT_TRUE(lock.try_write("afterwards"));
    }
}

TEST(AsyncRwLock, WriterLeavingByExceptionPoisons) {
    Lock lock(1);
    asio::io_context ctx;
    std::exception_ptr thrown;
    asio::co_spawn(ctx, [&]() -> Async<void> {
        auto w = co_await lock.write("update");
        **w = 2;
        throw std::runtime_error("half done");
    }, [&](std::exception_ptr e) { thrown = e; });
    ctx.run();
    ASSERT_TRUE(thrown);
    EXPECT_TRUE(lock.is_poisoned());

    // run returned once the context had no work, so it must be restarted before reuse.
    ctx.restart();
    std::vector<std::expected<int, LockError>> outcomes;
    // Records either the value read or the LockError, in call order, to match contexts below.
    auto note = [&](auto&& g) { outcomes.push_back(g ? std::expected<int, LockError>(**g)
                                                     : std::unexpected(g.error())); };
    asio::co_spawn(ctx, [&]() -> Async<void> {
        note(co_await lock.read("async read"));
        note(co_await lock.write("async write"));
    }, asio::detached);
    ctx.run();
    note(lock.try_read("try read"));
    note(lock.try_write("try write"));
    note(lock.blocking_read("blocking read"));
    note(lock.blocking_write("blocking write"));
    const char* contexts[] = {"async read", "async write", "try read", "try write",
                              "blocking read", "blocking write"};
    ASSERT_EQ(outcomes.size(), 6u);
    for (size_t i = 0; i < outcomes.size(); ++i) {
        ASSERT_FALSE(outcomes[i].has_value()) << contexts[i];
        EXPECT_TRUE(outcomes[i].error().poisoned);
        EXPECT_EQ(outcomes[i].error().display(),
                  std::string("Lock poisoned during acquisition: ") + contexts[i]);
        EXPECT_EQ(outcomes[i].error().to_error().kind(), ErrorKind::InvalidState);
    }
    // Refusing a poisoned lock must not leave it held.
    EXPECT_TRUE(lock.try_write("x").error().poisoned);
}

TEST(AsyncRwLock, ReaderLeavingByExceptionDoesNotPoison) {
    Lock lock;
    // The read guard is destroyed during unwinding; only a writer leaving by an exception poisons.
    try {
        auto r = lock.try_read("r");
        throw 1;
    } catch (int) {
    }
    EXPECT_FALSE(lock.is_poisoned());
    EXPECT_TRUE(lock.try_write("w"));
}

// Several io_contexts, each run by two threads, plus plain threads: a
// writer is always alone, no increment is lost, and no waiter is left behind
// by a release that found nobody waiting.
TEST(AsyncRwLock, StressKeepsExclusion) {
    struct Shared {
        long counter = 0;
    };
    AsyncRwLock<Shared> lock;
    std::atomic<int> readers{0}, writers{0};
    std::atomic<bool> broken{false};
    std::atomic<long> writes{0};
    constexpr int kContexts = 3, kTasks = 8, kRounds = 300, kPlain = 2;

    // The read, yield, write-back of counter would lose increments if two writers overlapped, so
    // counter is compared with writes at the end. A nonzero previous writer count, or any active
    // reader, flags broken.
    auto check_write = [&](Shared& s) {
        if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
        long v = s.counter;
        std::this_thread::yield();
        s.counter = v + 1;
        writes.fetch_add(1);
        writers.fetch_sub(1);
    };
    auto check_read = [&] {
        readers.fetch_add(1);
        if (writers.load() != 0) broken = true;
        std::this_thread::yield();
        readers.fetch_sub(1);
    };

    std::vector<std::unique_ptr<asio::io_context>> ctxs;
    for (int c = 0; c < kContexts; ++c) {
        ctxs.push_back(std::make_unique<asio::io_context>());
        for (int t = 0; t < kTasks; ++t)
            asio::co_spawn(*ctxs.back(), [&, t]() -> Async<void> {
                for (int i = 0; i < kRounds; ++i) {
                    // Each task writes on one round in four, offset by t, so the tasks write on
                    // different rounds.
                    if ((i + t) % 4 == 0) {
                        auto w = co_await lock.write("w");
                        check_write(**w);
                    } else {
                        auto r = co_await lock.read("r");
                        check_read();
                        if (i % 7 == 0) co_await sleep_for(0ms);  // hold across a suspension
                    }
                }
            }, asio::detached);
    }
    std::vector<std::thread> threads;
    for (auto& c : ctxs)
        for (int k = 0; k < 2; ++k) threads.emplace_back([&c] { c->run(); });
    for (int p = 0; p < kPlain; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kRounds; ++i) {
                // Plain threads mix blocking writes, spinning try_writes, and reads; a failed
                // try_read just skips that round.
                if ((i + p) % 3 == 0) {
                    auto w = lock.blocking_write("bw");
                    check_write(**w);
                } else if (i % 5 == 1) {
                    // Tries alone, racing the queued waiters for a free lock.
                    auto w = lock.try_write("tw");
                    while (!w) {
                        std::this_thread::yield();
                        w = lock.try_write("tw");
                    }
                    check_write(**w);
                } else if (auto r = (i % 2) ? lock.try_read("tr") : lock.blocking_read("br")) {
                    check_read();
                }
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(broken.load());
    auto r = lock.try_read("end");
    ASSERT_TRUE(r);
    // Equal only if no increment was lost.
    EXPECT_EQ((*r)->counter, writes.load());
    EXPECT_GT(writes.load(), 0);
}

// A coroutine writer woken by a release does not hold the lock until it is
// back: running writers may go first, but only kMaxOvertakes times in all,
// readers wait for it, and it still resumes holding the lock.
TEST(AsyncRwLock, RunningWritersOvertakeAWokenWriterBoundedly) {
    // The maximum number of times running writers may take the lock ahead of a woken coroutine
    // writer.
    constexpr unsigned kMax = detail::RwCore::kMaxOvertakes;
    struct Case {
        const char* name;
        bool barger_holds_while_it_resumes;  // so that it has to queue again
    };
    for (auto c : {Case{"overtaken while still asleep", false}, Case{"back to a held lock", true}}) {
        SCOPED_TRACE(c.name);
        Lock lock;
        Log log;
        asio::io_context ctx;
        auto held = lock.try_write("held");
        ASSERT_TRUE(held);
        asio::co_spawn(ctx, writer(lock, log, "w1", 0ms), asio::detached);
        asio::co_spawn(ctx, writer(lock, log, "w2", 0ms), asio::detached);
        ctx.poll();  // both queued, w1 first
        *held = {};  // w1 is woken, the lock left free
        unsigned overtakes = 0;
        while (true) {
            // While w1 is woken but not back, readers must be refused.
            EXPECT_FALSE(lock.try_read("reader")) << "a reader went before the woken writer";
            auto barger = lock.try_write("barger");
            if (!barger) break;
            ++overtakes;
            ++**barger;
            // With the barger still holding the lock, w1 resumes, finds it held and queues again.
            if (c.barger_holds_while_it_resumes) ctx.poll();  // w1 finds it held and queues again
        }
        EXPECT_EQ(overtakes, kMax);
        EXPECT_TRUE(log.empty());
        ctx.run();
        // w1 kept its place ahead of w2 however often it lost the race.
        EXPECT_EQ(log, (Log{"w1+", "w1-", "w2+", "w2-"}));
        auto after = lock.try_write("after");
        ASSERT_TRUE(after) << "the lock was left held";
        // Each barger added one and w1 and w2 one each, so the count is kMax + 2.
        EXPECT_EQ(**after, static_cast<int>(kMax) + 2);
    }
}

// Writers on several threads, each its own io_context: however the races go,
// no writer waits without end and every one gets in.
TEST(AsyncRwLock, ContendedWritersAllFinish) {
    AsyncRwLock<long> lock;
    constexpr int kThreads = 4, kRounds = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            // A concurrency hint of 1 matches the single thread that runs this context.
            asio::io_context ctx(1);
            asio::co_spawn(ctx, [&]() -> Async<void> {
                for (int i = 0; i < kRounds; ++i) {
                    auto w = co_await lock.write("w");
                    ++**w;
                }
            }, asio::detached);
            ctx.run();
        });
    for (auto& t : threads) t.join();
    auto r = lock.try_read("end");
    ASSERT_TRUE(r);
    // 4 threads times 2000 rounds gives 8000 if every writer got in and no increment was lost.
    EXPECT_EQ(**r, long{kThreads} * kRounds);
}

}  // namespace
