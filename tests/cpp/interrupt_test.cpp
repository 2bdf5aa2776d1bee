// Long waits asked to stop: the runtime of a call and the Redis backend's
// opening, with a check that stands in for Ctrl-C.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>

#include "cache/backends/redis.hpp"
#include "core/async.hpp"
#include "core/interrupt.hpp"
#include "redis_server.hpp"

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

}  // namespace
}  // namespace zorv
