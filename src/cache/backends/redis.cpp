#include "cache/backends/redis.hpp"

#include <hiredis/hiredis.h>

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <new>
#include <poll.h>
#include <span>
#include <thread>
#include <unordered_set>
#include <vector>

#include "core/interrupt.hpp"
#include "core/per_process.hpp"
#include "core/random.hpp"
#include "log/thread_start.hpp"

namespace zorv::cache {
namespace {

struct ContextFree {
    void operator()(redisContext* c) const noexcept { redisFree(c); }
};
using Context = std::unique_ptr<redisContext, ContextFree>;

struct ReplyFree {
    void operator()(redisReply* r) const noexcept { freeReplyObject(r); }
};
using Reply = std::unique_ptr<redisReply, ReplyFree>;

// A reply, or the client's error text (I/O failure or an error reply).
using Outcome = std::expected<Reply, std::string>;
using Args = std::span<const std::string_view>;

constexpr std::string_view kMatch = "zorv:cache:*";
constexpr std::string_view kScanCount = "1000";

timeval to_timeval(std::chrono::milliseconds ms) {
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(ms).count();
    return {static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
}

std::string prefixed(std::string_view key) {
    std::string k;
    k.reserve(RedisCache::kKeyPrefix.size() + key.size());
    k.append(RedisCache::kKeyPrefix).append(key);
    return k;
}

std::string_view text_of(const redisReply* r) { return {r->str, r->len}; }

// The client's text for a failed read or write. A socket time-out (a
// stalled or paused server) reads "timed out" rather than errno's EAGAIN text.
std::string io_error(const redisContext* c, int saved_errno = 0) {
    if (c->err == REDIS_ERR_IO && (saved_errno == EAGAIN || saved_errno == EWOULDBLOCK)) return "timed out";
    return c->errstr[0] ? std::string(c->errstr) : std::string("Connection lost");
}

bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) { ++p; continue; }
        int n;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        if (end - p <= n) return false;
        for (int i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
            return false;
        p += n + 1;
    }
    return true;
}

// Waits for `events` on `fd` until `deadline`, asking every
// interrupt::kCheckEvery whether the caller gave up. The failure's text:
// "interrupted", or errno's text (a connect that ran out of time reads
// "Connection timed out", a handshake "timed out").
std::optional<std::string> wait_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        if (interrupt::requested()) return std::string("interrupted");
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return events == POLLOUT ? os_error_description(ETIMEDOUT) : std::string("timed out");
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(std::min(left, interrupt::kCheckEvery).count()));
        if (n < 0 && errno != EINTR) return os_error_description(errno);
        if (n > 0) return std::nullopt;
    }
}

// Connects a non-blocking context, then makes it blocking as the rest of
// the client expects.
std::optional<std::string> finish_connect(redisContext* c, std::chrono::steady_clock::time_point deadline) {
    if (auto e = wait_until(c->fd, POLLOUT, deadline)) return e;
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err != 0) return os_error_description(err);
    int flags = ::fcntl(c->fd, F_GETFL);
    if (flags < 0 || ::fcntl(c->fd, F_SETFL, flags & ~O_NONBLOCK) < 0) return os_error_description(errno);
    c->flags |= REDIS_BLOCK;
    return std::nullopt;
}

// A connection attempt's failure; a server that answered the handshake with
// an error (bad password, no such database) is not worth retrying.
struct ConnectError {
    std::string text;
    bool retry;
};

// One blocking hiredis connection, used by one caller at a time.
class Connection {
public:
    Connection(Context ctx, std::chrono::microseconds poll) : ctx_(std::move(ctx)), poll_(poll) {}

    bool broken() const { return failed_ || ctx_->err != 0; }

    // Sends the commands in one write and reads one reply per command into
    // `replies`. Error replies are replies; only an I/O failure fails.
    std::expected<void, std::string> exchange(std::span<const Args> commands, std::vector<Reply>& replies) {
        redisContext* c = ctx_.get();
        for (Args args : commands)
            if (auto r = append(args); !r) return r;
        if (auto r = flush(); !r) return r;
        for (size_t i = 0; i < commands.size(); ++i) {
            void* raw = nullptr;
            for (bool first = true;; first = false) {
                if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return std::unexpected(io_error(c));
                if (raw) break;
                if (first && i == 0) poll_for_reply();
                errno = 0;
                if (redisBufferRead(c) != REDIS_OK) return std::unexpected(io_error(c, errno));
            }
            replies.emplace_back(static_cast<redisReply*>(raw));
        }
        return {};
    }

    // One command of the connection's handshake. Its reply is awaited in
    // short slices, asking whether the caller was interrupted; a server
    // silent past `deadline` fails it as "timed out". Either leaves the
    // connection broken.
    Outcome handshake(Args args, std::chrono::steady_clock::time_point deadline) {
        redisContext* c = ctx_.get();
        if (auto r = append(args); !r) return std::unexpected(r.error());
        if (auto r = flush(); !r) return std::unexpected(r.error());
        for (;;) {
            void* raw = nullptr;
            if (redisGetReplyFromReader(c, &raw) != REDIS_OK) return std::unexpected(io_error(c));
            if (raw) {
                Reply reply(static_cast<redisReply*>(raw));
                if (reply->type == REDIS_REPLY_ERROR) return std::unexpected(std::string(text_of(reply.get())));
                return reply;
            }
            if (auto e = wait_until(c->fd, POLLIN, deadline)) {
                failed_ = true;
                return std::unexpected(std::move(*e));
            }
            errno = 0;
            if (redisBufferRead(c) != REDIS_OK) return std::unexpected(io_error(c, errno));
        }
    }

    // One command; an error reply fails with its text.
    Outcome command(Args args) {
        std::vector<Reply> replies;
        if (auto r = exchange(std::span<const Args>(&args, 1), replies); !r) return std::unexpected(r.error());
        if (replies[0]->type == REDIS_REPLY_ERROR) return std::unexpected(std::string(text_of(replies[0].get())));
        return std::move(replies[0]);
    }

private:
    std::expected<void, std::string> append(Args args) {
        constexpr size_t kInline = 8;
        const char* argv_inline[kInline];
        size_t lens_inline[kInline];
        std::vector<const char*> argv_heap;
        std::vector<size_t> lens_heap;
        const char** argv = argv_inline;
        size_t* lens = lens_inline;
        if (args.size() > kInline) {
            argv_heap.resize(args.size());
            lens_heap.resize(args.size());
            argv = argv_heap.data();
            lens = lens_heap.data();
        }
        for (size_t i = 0; i < args.size(); ++i) {
            argv[i] = args[i].data();
            lens[i] = args[i].size();
        }
        if (redisAppendCommandArgv(ctx_.get(), static_cast<int>(args.size()), argv, lens) != REDIS_OK)
            return std::unexpected(io_error(ctx_.get()));
        return {};
    }

    std::expected<void, std::string> flush() {
        int written = 0;
        do {
            errno = 0;
            if (redisBufferWrite(ctx_.get(), &written) != REDIS_OK) return std::unexpected(io_error(ctx_.get(), errno));
        } while (!written);
        return {};
    }

    // Polls for the reply for a short while before sleeping in read(). A
    // nearby server answers within it and the caller skips the wake-up from
    // sleep, which on virtual machines costs as much as the round trip.
    // A connection whose replies keep arriving later stops polling for a
    // while, so a slow link costs little CPU.
    void poll_for_reply() {
        if (poll_.count() <= 0) return;
        if (paused_ > 0) {
            --paused_;
            return;
        }
        pollfd p{ctx_->fd, POLLIN, 0};
        auto until = std::chrono::steady_clock::now() + poll_;
        do {
            if (poll(&p, 1, 0) != 0) {
                late_ = 0;
                return;
            }
        } while (std::chrono::steady_clock::now() < until);
        if (++late_ >= 4) {
            late_ = 0;
            paused_ = 1024;
        }
    }

    Context ctx_;
    bool failed_ = false;  // a handshake gave up on the server
    std::chrono::microseconds poll_;
    unsigned late_ = 0;    // replies in a row that outran the poll
    unsigned paused_ = 0;  // commands left that read without polling
};

// What one process keeps of the backend: its idle connections and the
// thread that reconnects them. A forked child makes a pool of its own on first
// use (PerProcess): the parent's connections stay the parent's.
struct Pool {
    Pool() = default;
    ~Pool() {
        {
            std::lock_guard g(mutex);
            closing = true;
        }
        woken.notify_all();
        if (reconnector.joinable()) reconnector.join();
    }

    // In a forked child, on the parent's pool. Its idle connections are
    // closed: redisFree sends nothing, and the parent's descriptors stay
    // open. A pool that a thread of the parent held at the fork may be half
    // changed, and is left as it is. The reconnecting thread, if any, does
    // not exist here: it is neither woken nor joined.
    void drop_inherited() noexcept {
        if (!mutex.try_lock()) return;
        std::vector<Connection> dropped;
        dropped.swap(idle);
        mutex.unlock();
    }

    std::mutex mutex;  // idle, reconnecting, last_error, closing, reconnector
    std::condition_variable woken;  // cuts a back-off wait short at close
    std::vector<Connection> idle;
    bool reconnecting = false;  // a back-off sequence runs in the background
    bool closing = false;
    std::string last_error;
    std::thread reconnector;
};

}  // namespace

struct RedisCache::Impl {
    Impl(RedisEndpoint ep, RedisOptions opt) : endpoint(std::move(ep)), options(std::move(opt)) {}

    RedisEndpoint endpoint;
    RedisOptions options;
    std::atomic<uint64_t> hits{0};
    std::atomic<uint64_t> misses{0};
    // Last: destroyed first, its reconnecting thread uses the members above.
    PerProcess<Pool> pools;

    Pool& pool() {
        return pools.get([] { return Pool(); });
    }

    // One attempt. It waits in short slices (see wait_until), so that the
    // caller that opens the backend can be interrupted at any point.
    std::expected<Connection, ConnectError> connect_once() const {
        auto now = std::chrono::steady_clock::now();
        redisContext* raw = nullptr;
        if (endpoint.socket_path.empty()) {
            raw = redisConnectNonBlock(endpoint.host.c_str(), endpoint.port);
        } else {
            // A local socket connects at once or fails at once.
            raw = redisConnectUnixWithTimeout(endpoint.socket_path.c_str(), to_timeval(options.connect_timeout));
        }
        if (!raw) return std::unexpected(ConnectError{"Cannot allocate a connection", true});
        Context ctx(raw);
        if (ctx->err) return std::unexpected(ConnectError{ctx->errstr, true});
        if (endpoint.socket_path.empty())
            if (auto e = finish_connect(ctx.get(), now + options.connect_timeout))
                return std::unexpected(ConnectError{std::move(*e), true});
        if (redisSetTimeout(ctx.get(), to_timeval(options.command_timeout)) != REDIS_OK)
            return std::unexpected(ConnectError{io_error(ctx.get()), true});
        if (endpoint.socket_path.empty()) redisEnableKeepAlive(ctx.get());
        Connection c(std::move(ctx), options.reply_poll);
        auto handshake = [&](Args args) -> std::optional<ConnectError> {
            auto r = c.handshake(args, std::chrono::steady_clock::now() + options.command_timeout);
            if (r) return std::nullopt;
            return ConnectError{r.error(), c.broken()};
        };
        if (!endpoint.password.empty()) {
            std::optional<ConnectError> e;
            if (endpoint.username.empty()) {
                std::string_view a[] = {"AUTH", endpoint.password};
                e = handshake(a);
            } else {
                std::string_view a[] = {"AUTH", endpoint.username, endpoint.password};
                e = handshake(a);
            }
            if (e) return std::unexpected(std::move(*e));
        }
        if (endpoint.db != 0) {
            std::string db = std::to_string(endpoint.db);
            std::string_view a[] = {"SELECT", db};
            if (auto e = handshake(a)) return std::unexpected(std::move(*e));
        }
        return c;
    }

    // Wait before retry n: factor * base^n * r, r uniform in [0, 1).
    std::chrono::milliseconds back_off(unsigned n) const {
        double ms = static_cast<double>(options.backoff_factor.count()) *
                    std::pow(options.backoff_base, static_cast<double>(n)) * random_unit();
        return std::chrono::milliseconds(static_cast<int64_t>(ms));
    }

    // The first attempt and up to `retries` more, on the calling thread.
    // Only opening the backend waits like this; an interrupted caller stops
    // at once, with "interrupted".
    std::expected<Connection, std::string> connect() const {
        auto r = connect_once();
        for (unsigned n = 1; !r && r.error().retry && n <= options.retries; ++n) {
            auto wait = back_off(n);
            if (options.sleep) options.sleep(wait);
            else interrupt::sleep_for(wait);
            if (interrupt::requested()) return std::unexpected(std::string("interrupted"));
            r = connect_once();
        }
        if (!r) return std::unexpected(std::move(r.error().text));
        return std::move(*r);
    }

    // A pooled connection, or a new one when all are busy. Callers never
    // back off themselves: while the server is away one background sequence
    // of retries runs for all of them, and a caller that comes meanwhile
    // fails at once with the last error.
    std::expected<Connection, std::string> acquire(Pool& p) {
        {
            std::lock_guard g(p.mutex);
            if (!p.idle.empty()) {
                Connection c = std::move(p.idle.back());
                p.idle.pop_back();
                return c;
            }
            if (p.reconnecting) return std::unexpected(p.last_error);
        }
        auto c = connect_once();
        if (c) return std::move(*c);
        if (c.error().retry) start_reconnecting(p, c.error().text);
        return std::unexpected(std::move(c.error().text));
    }

    // Returns a healthy connection for reuse. A connection that met an I/O
    // failure is closed, and so are the idle ones: they most likely share
    // its fate (server restart), and each would cost a caller a failure.
    // Reconnecting starts at once, for the callers that follow.
    void release(Pool& p, Connection c, const std::string* error = nullptr) {
        std::vector<Connection> dropped;
        {
            std::lock_guard g(p.mutex);
            if (!c.broken()) {
                if (p.idle.size() < options.max_idle) p.idle.push_back(std::move(c));
                return;
            }
            dropped.swap(p.idle);
        }
        start_reconnecting(p, error ? *error : std::string("Connection lost"));
    }

    void start_reconnecting(Pool& p, std::string error) {
        std::lock_guard g(p.mutex);
        p.last_error = std::move(error);
        if (p.reconnecting || p.closing) return;
        if (p.reconnector.joinable()) p.reconnector.join();  // its sequence has ended
        try {
            p.reconnector = std::thread([this, &p] {
                prepare_thread_locals();
                try {
                    reconnect(p);
                } catch (const std::bad_alloc&) {  // the next caller tries on its own
                    std::lock_guard g(p.mutex);
                    p.reconnecting = false;
                }
            });
            p.reconnecting = true;
        } catch (const std::system_error&) {
            // No thread: the next caller tries on its own.
        }
    }

    // An immediate attempt, then the back-off retries. Ends early at close.
    void reconnect(Pool& p) {
        auto r = connect_once();
        for (unsigned n = 1; !r && r.error().retry && n <= options.retries; ++n) {
            auto wait = back_off(n);
            if (options.sleep) options.sleep(wait);
            std::unique_lock lk(p.mutex);
            if (!options.sleep) p.woken.wait_for(lk, wait, [&] { return p.closing; });
            if (p.closing) {
                p.reconnecting = false;
                return;
            }
            lk.unlock();
            r = connect_once();
        }
        std::lock_guard g(p.mutex);
        p.reconnecting = false;
        if (r) p.idle.push_back(std::move(*r));
        else p.last_error = std::move(r.error().text);
    }

    Outcome run(Args args) {
        Pool& p = pool();
        auto c = acquire(p);
        if (!c) return std::unexpected(std::move(c.error()));
        Outcome r = c->command(args);
        release(p, std::move(*c), r ? nullptr : &r.error());
        return r;
    }
    Outcome run(std::initializer_list<std::string_view> args) {
        return run(Args(args.begin(), args.size()));
    }

    // Several commands in one round trip; see Connection::exchange.
    std::expected<std::vector<Reply>, std::string> pipeline(std::initializer_list<Args> commands) {
        Pool& p = pool();
        auto c = acquire(p);
        if (!c) return std::unexpected(std::move(c.error()));
        std::vector<Reply> replies;
        auto r = c->exchange(std::span<const Args>(commands.begin(), commands.size()), replies);
        release(p, std::move(*c), r ? nullptr : &r.error());
        if (!r) return std::unexpected(std::move(r.error()));
        return replies;
    }

    // Walks the cache keys with SCAN, handing each batch (full Redis keys)
    // to `batch`, which may stop the walk with an error.
    template <class F>
    Result<> scan(F&& batch) {
        std::string cursor = "0";
        do {
            auto r = run({"SCAN", cursor, "MATCH", kMatch, "COUNT", kScanCount});
            if (!r) return fail(Error::other("Redis keys error: " + r.error()));
            const redisReply* reply = r->get();
            if (reply->type != REDIS_REPLY_ARRAY || reply->elements != 2 ||
                reply->element[0]->type != REDIS_REPLY_STRING || reply->element[1]->type != REDIS_REPLY_ARRAY)
                return fail(Error::other("Redis keys error: unexpected reply to SCAN"));
            cursor.assign(text_of(reply->element[0]));
            const redisReply* keys = reply->element[1];
            std::vector<std::string_view> found;
            found.reserve(keys->elements);
            for (size_t i = 0; i < keys->elements; ++i)
                if (keys->element[i]->type == REDIS_REPLY_STRING) found.push_back(text_of(keys->element[i]));
            if (!found.empty())
                if (auto e = batch(std::span<const std::string_view>(found)); !e) return e;
        } while (cursor != "0");
        return {};
    }

    // The cache keys without their prefix, each once (SCAN may repeat a key).
    Result<std::vector<std::string>> list_keys() {
        std::vector<std::string> out;
        std::unordered_set<std::string> seen;
        auto r = scan([&](std::span<const std::string_view> found) -> Result<> {
            for (std::string_view k : found) {
                std::string key(k.substr(kKeyPrefix.size()));
                if (seen.insert(key).second) out.push_back(std::move(key));
            }
            return {};
        });
        if (!r) return fail(r.error());
        return out;
    }
};

RedisCache::RedisCache(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RedisCache::~RedisCache() = default;

Async<Result<std::shared_ptr<RedisCache>>> RedisCache::open(std::string url, RedisOptions options) {
    auto endpoint = parse_redis_url(url);
    if (!endpoint) co_return fail(Error::other("Redis client error: " + endpoint.error()));
    auto impl = std::make_unique<Impl>(std::move(*endpoint), std::move(options));
    auto c = impl->connect();
    if (!c) co_return fail(Error::other("Redis connection error: " + c.error()));
    impl->release(impl->pool(), std::move(*c));
    co_return std::make_shared<RedisCache>(std::move(impl));
}

Async<Result<std::optional<std::string>>> RedisCache::get(std::string key) {
    auto r = impl_->run({"GET", prefixed(key)});
    if (r && (*r)->type == REDIS_REPLY_STRING && valid_utf8(text_of(r->get()))) {
        impl_->hits.fetch_add(1, std::memory_order_relaxed);
        co_return std::optional<std::string>(text_of(r->get()));
    }
    impl_->misses.fetch_add(1, std::memory_order_relaxed);
    co_return std::nullopt;
}

Async<std::optional<RedisCache::Timed>> RedisCache::get_timed(std::string key) {
    std::string k = prefixed(key);
    std::string_view multi[] = {"MULTI"}, read[] = {"GET", k}, pttl[] = {"PTTL", k}, exec[] = {"EXEC"};
    auto r = impl_->pipeline({multi, read, pttl, exec});
    if (r && r->size() == 4) {
        const redisReply* tx = (*r)[3].get();
        if (tx->type == REDIS_REPLY_ARRAY && tx->elements == 2) {
            const redisReply* value = tx->element[0];
            const redisReply* ttl = tx->element[1];
            // PTTL: -1 no expiry, -2 no key.
            if (value->type == REDIS_REPLY_STRING && valid_utf8(text_of(value)) &&
                ttl->type == REDIS_REPLY_INTEGER && ttl->integer >= -1) {
                impl_->hits.fetch_add(1, std::memory_order_relaxed);
                Timed out{std::string(text_of(value)), std::nullopt};
                if (ttl->integer >= 0) out.ttl_ms = static_cast<uint64_t>(ttl->integer);
                co_return out;
            }
        }
    }
    impl_->misses.fetch_add(1, std::memory_order_relaxed);
    co_return std::nullopt;
}

Async<Result<>> RedisCache::set(std::string key, std::string value, Ttl ttl) {
    std::string k = prefixed(key);
    Outcome r;
    if (!ttl) {
        r = impl_->run({"SET", k, value});
    } else if (*ttl == 0) {
        // Already expired: the server refuses SETEX 0, so remove the key.
        r = impl_->run({"DEL", k});
    } else {
        std::string seconds = std::to_string(*ttl);
        r = impl_->run({"SETEX", k, seconds, value});
    }
    if (!r) co_return fail(Error::other("Redis set error: " + r.error()));
    co_return Result<>{};
}

Async<Result<bool>> RedisCache::del(std::string key) {
    auto r = impl_->run({"DEL", prefixed(key)});
    if (!r) co_return fail(Error::other("Redis delete error: " + r.error()));
    co_return (*r)->type == REDIS_REPLY_INTEGER && (*r)->integer != 0;
}

Async<Result<>> RedisCache::clear() {
    co_return impl_->scan([&](std::span<const std::string_view> found) -> Result<> {
        std::vector<std::string_view> args;
        args.reserve(found.size() + 1);
        args.push_back("DEL");
        args.insert(args.end(), found.begin(), found.end());
        auto r = impl_->run(Args(args));
        if (!r) return fail(Error::other("Redis clear error: " + r.error()));
        return {};
    });
}

Async<CacheStats> RedisCache::stats() {
    CacheStats s;
    s.hits = s.hit_count = impl_->hits.load(std::memory_order_relaxed);
    s.misses = s.miss_count = impl_->misses.load(std::memory_order_relaxed);
    uint64_t total = s.hits + s.misses;
    s.avg_hit_rate = total ? static_cast<double>(s.hits) / static_cast<double>(total) : 0.0;
    if (auto keys = impl_->list_keys()) s.entries = keys->size();
    co_return s;
}

Async<Result<uint64_t>> RedisCache::cleanup_expired() { co_return uint64_t{0}; }

Async<bool> RedisCache::exists(std::string key) {
    auto r = impl_->run({"EXISTS", prefixed(key)});
    co_return r && (*r)->type == REDIS_REPLY_INTEGER && (*r)->integer != 0;
}

Async<Result<std::vector<std::string>>> RedisCache::keys() { co_return impl_->list_keys(); }

}  // namespace zorv::cache
