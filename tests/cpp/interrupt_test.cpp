// Long waits asked to stop: the runtime of a call, the Redis backend's
// opening, and completions from other threads that come after the call that
// waited for them, with a check that stands in for Ctrl-C.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cache/backends/redis.hpp"
#include "core/async.hpp"
#include "core/foreign_completion.hpp"
#include "core/interrupt.hpp"
#include "queue/backends/memory.hpp"
#include "redis_server.hpp"
#include "test_util.hpp"

namespace zorv {
namespace {

using namespace std::chrono_literals;

// Installs `check` for one test; the stop it leaves is read back by `stopped`.
class Interrupts {
public:
    explicit Interrupts(interrupt::Check check) { interrupt::set_check(check); }
    ~Interrupts() {
        interrupt::set_check(nullptr);
        interrupt::take();
    }
    bool stopped() { return interrupt::take(); }
};

std::atomic<int> asked{0};
std::atomic<int> listener{-1};
std::atomic<int> accepted{-1};

TEST(Interrupt, AStoppedRunTearsDownTheWorkAndReturnsNothing) {
    // The work would wait an hour; the check says stop on its third asking.
    asked = 0;
    Interrupts stop([]() noexcept { return ++asked >= 3; });
    auto frames = std::make_shared<int>(0);
    auto op = [](std::shared_ptr<int> alive) -> Async<int> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await timer.async_wait(asio::use_awaitable);
        co_return 1;
    };
    auto r = run_interruptible(op(frames));
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(asked.load(), 3);
    EXPECT_EQ(frames.use_count(), 1) << "the coroutine frame outlived its runtime";
    EXPECT_TRUE(stop.stopped());
    // Work that never waits is not asked about.
    auto quick = []() -> Async<int> { co_return 7; };
    EXPECT_EQ(run_interruptible(quick()), 7);
    EXPECT_EQ(asked.load(), 3);
}

TEST(Interrupt, OpeningRedisStopsInItsBackOffAndInASilentHandshake) {
    // No server on the port: the first attempt is refused and the back-off
    // that follows is cut short.
    {
        Interrupts stop([]() noexcept { return true; });
        auto c = run_blocking(cache::RedisCache::open("redis://127.0.0.1:" + std::to_string(test::free_port())));
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().display(), "Redis connection error: interrupted");
        EXPECT_TRUE(stop.stopped());
    }
    // A listener that never answers: the SELECT of the handshake waits for a
    // reply until the caller stops, once the command has arrived.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(::listen(fd, 8), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    listener = fd;
    accepted = -1;
    {
        Interrupts stop([]() noexcept {
            if (accepted < 0) accepted = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            pollfd p{accepted.load(), POLLIN, 0};
            return accepted >= 0 && ::poll(&p, 1, 0) == 1;
        });
        cache::RedisOptions options;
        options.command_timeout = std::chrono::hours(1);
        auto url = "redis://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/1";
        auto c = run_blocking(cache::RedisCache::open(url, options));
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().display(), "Redis connection error: interrupted");
        EXPECT_TRUE(stop.stopped());
    }
    // One connection came, and it is closed: its SELECT, then the end.
    int conn = accepted;
    ASSERT_GE(conn, 0);
    ::fcntl(conn, F_SETFL, 0);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    EXPECT_EQ(got, "*2\r\n$6\r\nSELECT\r\n$1\r\n1\r\n");
    pollfd more{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&more, 1, 0), 0) << "a second attempt was made";
    ::close(conn);
    ::close(fd);
}

// ---------------------------------------------------------------------------
// Completions that other threads call.

// Waits at most `limit` for `ready`, without any lock.
bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Where the completion waits, for the test's other thread to take.
struct Slot {
    std::mutex mutex;
    std::condition_variable armed;
    std::optional<ForeignCompletion<std::unique_ptr<int>>> done;

    ForeignCompletion<std::unique_ptr<int>> take() {
        std::unique_lock lock(mutex);
        armed.wait_for(lock, 10s, [&] { return done.has_value(); });
        if (!done) return {};
        auto d = std::move(*done);
        done.reset();
        return d;
    }
};

// Not a coroutine: GCC 12 mishandles a lambda capture made inside a
// co_await expression.
Async<std::unique_ptr<int>> foreign_value(Slot& slot) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::unique_ptr<int>)>(
        [&slot](auto handler) {
            std::lock_guard lock(slot.mutex);
            slot.done.emplace(std::move(handler));
            slot.armed.notify_one();
        },
        asio::use_awaitable);
}

// Notes on which thread the frame that holds it ends.
struct FrameEnd {
    explicit FrameEnd(std::atomic<std::thread::id>& where) : where_(where) {}
    ~FrameEnd() { where_ = std::this_thread::get_id(); }
    std::atomic<std::thread::id>& where_;
};

Async<int> await_foreign(Slot& slot, std::atomic<std::thread::id>& frame_end) {
    FrameEnd end(frame_end);
    auto v = co_await foreign_value(slot);
    co_return *v;
}

TEST(ForeignCompletion, ACallResumesItsCallerOnlyWhileTheRuntimeLives) {
    enum class End { CalledWhileAlive, DroppedUncalled, Interrupted, DestroyedAfterRunFor };
    struct Case {
        const char* what;
        End end;
    };
    const Case cases[] = {
        {"called while the runtime lives", End::CalledWhileAlive},
        {"dropped without a call", End::DroppedUncalled},
        {"the call is interrupted", End::Interrupted},
        {"the io_context is destroyed after run_for", End::DestroyedAfterRunFor},
    };
    const auto owner = std::this_thread::get_id();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Slot slot;
        std::atomic<std::thread::id> frame_end{};
        std::atomic<bool> posted{false};
        auto value = std::make_unique<int>(7);
        switch (c.end) {
        case End::CalledWhileAlive: {
            std::thread other([&] {
                auto done = slot.take();
                ASSERT_TRUE(done);
                posted = done(std::move(value));
            });
            EXPECT_EQ(run_interruptible(await_foreign(slot, frame_end)), 7);
            other.join();
            EXPECT_TRUE(posted);
            break;
        }
        case End::DroppedUncalled: {
            // The handler comes back to be destroyed here; nothing resumes.
            asio::io_context ctx(1);
            bool completed = false;
            asio::co_spawn(ctx, await_foreign(slot, frame_end), [&](std::exception_ptr, int) { completed = true; });
            std::thread other([&] { auto done = slot.take(); });
            ctx.run();
            other.join();
            EXPECT_FALSE(completed);
            break;
        }
        case End::Interrupted:
        case End::DestroyedAfterRunFor: {
            if (c.end == End::Interrupted) {
                Interrupts stop([]() noexcept { return true; });
                EXPECT_FALSE(run_interruptible(await_foreign(slot, frame_end)));
            } else {
                asio::io_context ctx(1);
                asio::co_spawn(ctx, await_foreign(slot, frame_end), [](std::exception_ptr, int) {});
                ctx.run_for(10ms);
            }
            // The frame ended with its runtime; the call comes after.
            EXPECT_EQ(frame_end.load(), owner);
            std::thread other([&] {
                auto done = slot.take();
                ASSERT_TRUE(done);
                posted = done(std::move(value));
                EXPECT_FALSE(done);
            });
            other.join();
            EXPECT_FALSE(posted);
            ASSERT_TRUE(value) << "a call that posted nothing took its value";
            EXPECT_EQ(*value, 7);
            break;
        }
        }
        EXPECT_EQ(frame_end.load(), owner);
    }
}

// ---------------------------------------------------------------------------
// The file job's thread.

std::atomic<bool> g_job_started{false};

TEST(FileJob, AnInterruptedCallLeavesItsJobToFinishAlone) {
    const size_t threads_before = testing::thread_count();
    testing::TempDir dir;
    const auto file = dir / "written";
    g_job_started = false;
    // Shared with the job, whose thread may outlive a failing test.
    auto go = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<std::atomic<bool>> job_alive = go;
    std::function<void()> job = [go, file] {
        g_job_started = true;
        if (wait_until([&] { return go->load(); })) std::ofstream(file) << "done";
    };
    {
        Interrupts stop([]() noexcept { return g_job_started.load(); });
        EXPECT_FALSE(run_interruptible(queue::run_file_job(std::move(job))));
    }
    // The job goes on after its call: it writes, then its thread calls the
    // ended call's completion and lets go of the job.
    *go = true;
    go.reset();
    EXPECT_TRUE(wait_until([&] { return job_alive.expired(); })) << "the job's thread did not end";
    EXPECT_EQ(testing::slurp(file), "done");
    EXPECT_EQ(testing::settled_thread_count(threads_before), threads_before);
}

// A foreign thread held between its post and the release of its work, as a
// preemption would hold it: the call resumes and finishes meanwhile, and its
// run_for sees the io_context out of work while that thread has not yet left
// asio's stop(). The call's runtime must not end before it has. The thread
// is held inside the test binary's own pthread_mutex_unlock and
// pthread_mutex_lock, through which asio's calls go.
enum class Hold { Off, AfterPost, BeforeStop, Done };
thread_local Hold t_hold = Hold::Off;
thread_local bool t_in_hook = false;
std::atomic<bool> g_resumed{false}, g_returned{false}, g_held_in_stop{false};
std::atomic<int> g_seq{0};
std::atomic<int> g_released_at{0};

// Bounded: a hold that nobody ends lets the thread go on.
void hold_until(const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    t_in_hook = true;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!flag.load() && std::chrono::steady_clock::now() < end) ::usleep(1000);
    t_in_hook = false;
}

TEST(FileJob, ARuntimeOutlivesTheJobThreadsPostAndRelease) {
    const size_t threads_before = testing::thread_count();
    g_resumed = g_returned = g_held_in_stop = false;
    g_seq = g_released_at = 0;
    std::function<void()> job = [] { t_hold = Hold::AfterPost; };
    auto op = [](std::function<void()> j) -> Async<int> {
        co_await queue::run_file_job(std::move(j));
        g_resumed = true;
        co_return 1;
    };
    EXPECT_EQ(run_interruptible(op(std::move(job))), 1);
    const int returned_at = ++g_seq;
    g_returned = true;
    ASSERT_TRUE(g_resumed);
    EXPECT_TRUE(wait_until([] { return g_released_at.load() != 0; })) << "the job's thread was never held in stop()";
    EXPECT_TRUE(g_held_in_stop);
    EXPECT_LT(g_released_at.load(), returned_at) << "the call returned while the job's thread was inside stop()";
    EXPECT_EQ(testing::settled_thread_count(threads_before), threads_before);
}

using LockFn = int (*)(pthread_mutex_t*);
std::atomic<LockFn> g_next_lock{nullptr}, g_next_unlock{nullptr};

LockFn next_fn(std::atomic<LockFn>& slot, const char* name) {
    LockFn f = slot.load(std::memory_order_relaxed);
    if (!f) {
        f = reinterpret_cast<LockFn>(::dlsym(RTLD_NEXT, name));
        slot.store(f, std::memory_order_relaxed);
    }
    return f;
}

[[gnu::constructor]] void resolve_mutex_calls() {
    next_fn(g_next_lock, "pthread_mutex_lock");
    next_fn(g_next_unlock, "pthread_mutex_unlock");
}

}  // namespace
}  // namespace zorv

// The hooks of the test above; every other caller goes straight through.
extern "C" int pthread_mutex_unlock(pthread_mutex_t* m) noexcept {
    using namespace zorv;
    const int rc = next_fn(g_next_unlock, "pthread_mutex_unlock")(m);
    if (t_hold == Hold::AfterPost && !t_in_hook) {
        // The completion is queued: hold on until the call has run it.
        hold_until(g_resumed, std::chrono::milliseconds(10'000));
        t_hold = Hold::BeforeStop;
    }
    return rc;
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* m) noexcept {
    using namespace zorv;
    if (t_hold == Hold::BeforeStop && !t_in_hook) {
        // Out of work, about to stop the io_context: the call may see it
        // out of work now. Let go once it has returned, or after a while.
        g_held_in_stop = true;
        hold_until(g_returned, std::chrono::milliseconds(1000));
        g_released_at = ++g_seq;
        t_hold = Hold::Done;
    }
    return next_fn(g_next_lock, "pthread_mutex_lock")(m);
}
