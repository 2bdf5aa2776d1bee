#include "queue/backends/redis_connection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>
#include <hiredis/hiredis.h>

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorv::queue {

void RedisReplyFree::operator()(redisReply* r) const noexcept { freeReplyObject(r); }

namespace {

constexpr std::chrono::nanoseconds kBriefWait{200'000};

timeval to_timeval(std::chrono::milliseconds ms) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(ms).count();
    return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

std::string io_error(const redisContext* c) {
    return c->errstr[0] ? std::string(c->errstr) : std::string("Connection lost");
}

// A view of the connection's socket on the awaiting coroutine's io_context;
// the socket stays the connection's, also when the wait is abandoned.
class SocketWait {
public:
    SocketWait(const asio::any_io_executor& ex, int fd) : sd_(ex, fd) {}
    ~SocketWait() { sd_.release(); }
    SocketWait(const SocketWait&) = delete;
    SocketWait& operator=(const SocketWait&) = delete;

    // True when the socket is ready before the deadline.
    Async<bool> ready(asio::posix::descriptor_base::wait_type what, std::chrono::steady_clock::time_point deadline) {
        using namespace boost::asio::experimental::awaitable_operators;
        asio::steady_timer timer(sd_.get_executor(), deadline);
        auto token = asio::as_tuple(asio::use_awaitable);
        auto which = co_await (sd_.async_wait(what, token) || timer.async_wait(token));
        if (which.index() != 0) co_return false;
        auto [ec] = std::get<0>(which);
        co_return !ec;
    }

private:
    asio::posix::stream_descriptor sd_;
};

// The error a reply carries: the reply itself, or for EXEC, which runs
// every queued command whatever the others answered, the first of its
// elements that is one.
const redisReply* error_in(const redisReply& r, const std::vector<std::string>& command) {
    if (r.type == REDIS_REPLY_ERROR) return &r;
    if (r.type != REDIS_REPLY_ARRAY || command.size() != 1 || strcasecmp(command[0].c_str(), "EXEC") != 0)
        return nullptr;
    for (size_t i = 0; i < r.elements; ++i)
        if (r.element[i]->type == REDIS_REPLY_ERROR) return r.element[i];
    return nullptr;
}

}  // namespace

Result<std::shared_ptr<RedisClient>> RedisClient::open(std::string_view url, RedisClientOptions options) {
    auto endpoint = cache::parse_redis_url(url);
    if (!endpoint) return fail(Error::from_redis(endpoint.error()));
    return std::make_shared<RedisClient>(std::move(*endpoint), options);
}

Result<std::unique_ptr<RedisConnection>> RedisClient::connect() const {
    timeval tv = to_timeval(options_.connect_timeout);
    redisContext* raw = endpoint_.socket_path.empty()
                            ? redisConnectWithTimeout(endpoint_.host.c_str(), endpoint_.port, tv)
                            : redisConnectUnixWithTimeout(endpoint_.socket_path.c_str(), tv);
    if (!raw) return fail(Error::from_redis("Cannot allocate a connection"));
    std::unique_ptr<redisContext, void (*)(redisContext*)> ctx(raw, redisFree);
    if (ctx->err) return fail(Error::from_redis(io_error(ctx.get())));
    // The handshake is short and runs blocking, bounded by the connect time-out.
    if (redisSetTimeout(ctx.get(), tv) != REDIS_OK) return fail(Error::from_redis(io_error(ctx.get())));
    auto handshake = [&](std::vector<std::string> args) -> Result<> {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        for (auto& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        auto* r = static_cast<redisReply*>(
            redisCommandArgv(ctx.get(), static_cast<int>(argv.size()), argv.data(), lens.data()));
        if (!r) return fail(Error::from_redis(io_error(ctx.get())));
        RedisReply reply(r);
        if (r->type == REDIS_REPLY_ERROR) return fail(Error::from_redis(std::string(r->str, r->len)));
        return {};
    };
    if (!endpoint_.password.empty()) {
        auto r = endpoint_.username.empty() ? handshake({"AUTH", endpoint_.password})
                                            : handshake({"AUTH", endpoint_.username, endpoint_.password});
        if (!r) return fail(r.error());
    }
    if (endpoint_.db != 0) {
        if (auto r = handshake({"SELECT", std::to_string(endpoint_.db)}); !r) return fail(r.error());
    }
    // From here on the socket is only read when it is ready.
    int flags = fcntl(ctx->fd, F_GETFL);
    if (flags < 0 || fcntl(ctx->fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return fail(Error::from_redis("Cannot make the socket non-blocking"));
    ctx->flags &= ~REDIS_BLOCK;
    return std::make_unique<RedisConnection>(ctx.release(), options_);
}

RedisConnection::RedisConnection(redisContext* ctx, RedisClientOptions options) : ctx_(ctx), options_(options) {}

RedisConnection::~RedisConnection() { discard(); }

void RedisConnection::discard() {
    // Cleared before the context goes: a child forked meanwhile must not
    // find it (drop_inherited).
    if (ctx_) redisFree(std::exchange(ctx_, nullptr));
}

void RedisConnection::drop_inherited() noexcept {
    if (ctx_ && ctx_->fd >= 0) ::close(ctx_->fd);
}

Async<Result<std::vector<RedisReply>>> RedisConnection::exchange(std::vector<std::vector<std::string>> commands,
                                                                 std::chrono::milliseconds extra_wait) {
    if (!ctx_) co_return fail(Error::from_redis("Connection closed after an earlier failure"));
    redisContext* c = ctx_;
    // Left before the last reply (failure, time-out, or the awaiting
    // coroutine destroyed with its io_context): the connection is finished.
    struct Abandon {
        RedisConnection* conn;
        bool done = false;
        ~Abandon() {
            if (!done) conn->discard();
        }
    } abandon{this};

    for (const auto& args : commands) {
        std::vector<const char*> argv;
        std::vector<size_t> lens;
        argv.reserve(args.size());
        lens.reserve(args.size());
        for (const auto& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        if (redisAppendCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()) != REDIS_OK)
            co_return fail(Error::from_redis(io_error(c)));
    }
    auto deadline = std::chrono::steady_clock::now() + options_.command_timeout + extra_wait;
    auto timed_out = [] { return fail(Error::from_redis("Timed out waiting for the server")); };
    std::optional<SocketWait> socket;
    auto wait = [&](asio::posix::descriptor_base::wait_type what) -> Async<bool> {
        if (!socket) socket.emplace(co_await asio::this_coro::executor, c->fd);
        co_return co_await socket->ready(what, deadline);
    };

    for (int written = 0;;) {
        if (redisBufferWrite(c, &written) != REDIS_OK) co_return fail(Error::from_redis(io_error(c)));
        if (written) break;
        bool ok = co_await wait(asio::posix::descriptor_base::wait_write);
        if (!ok) co_return timed_out();
    }
    std::vector<RedisReply> replies;
    replies.reserve(commands.size());
    while (replies.size() < commands.size()) {
        void* raw = nullptr;
        if (redisGetReplyFromReader(c, &raw) != REDIS_OK) co_return fail(Error::from_redis(io_error(c)));
        if (raw) {
            replies.emplace_back(static_cast<redisReply*>(raw));
            continue;
        }
        // A reply usually comes within a round trip: wait that long on the
        // socket itself, which costs one system call, and hand the wait to
        // the io_context only when the server takes longer (a blocking
        // command, a busy server), so that its other work goes on.
        pollfd pfd{c->fd, POLLIN, 0};
        timespec brief{0, kBriefWait.count()};
        if (::ppoll(&pfd, 1, &brief, nullptr) <= 0) {
            bool ok = co_await wait(asio::posix::descriptor_base::wait_read);
            if (!ok) co_return timed_out();
        }
        if (redisBufferRead(c) != REDIS_OK) co_return fail(Error::from_redis(io_error(c)));
    }
    abandon.done = true;
    for (size_t i = 0; i < replies.size(); ++i)
        if (auto* e = error_in(*replies[i], commands[i]))
            co_return fail(Error::from_redis(std::string(e->str, e->len)));
    co_return replies;
}

Async<Result<RedisReply>> RedisConnection::command(std::vector<std::string> args, std::chrono::milliseconds extra_wait) {
    std::vector<std::vector<std::string>> one;
    one.push_back(std::move(args));
    auto r = co_await exchange(std::move(one), extra_wait);
    if (!r) co_return fail(std::move(r.error()));
    co_return std::move(r->front());
}

}  // namespace zorv::queue
