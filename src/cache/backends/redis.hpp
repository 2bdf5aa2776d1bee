// The Redis cache backend: values live in a Redis server under "zorv:cache:"
// keys, expiry is the server's own. Commands go over a small pool of blocking
// hiredis connections owned by the backend, so they outlive any one call's
// runtime and can be used from any thread. When the server goes away the
// failed command reports at once; one background thread then reconnects with
// back-off for everyone, and commands in the meantime fail at once too.
// The pool belongs to the process that made it: a forked child opens
// connections of its own and never sends on those it inherited.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cache/cache.hpp"

namespace zorv::cache {

// Where the server is: redis://[[user]:password@]host[:port][/db] or
// unix://[[user]:password@]/path[?db=N] (also redis+unix://).
struct RedisEndpoint {
    std::string host;         // TCP host (an IPv6 address without brackets)
    uint16_t port = 6379;
    std::string socket_path;  // set for a Unix socket; host is then empty
    std::string username;     // sent with AUTH only when a password is given
    std::string password;
    int64_t db = 0;
};

// Fails with the reason as text (no prefix).
std::expected<RedisEndpoint, std::string> parse_redis_url(std::string_view url);

struct RedisOptions {
    // Connection attempts after the first one fails; before retry n the
    // client waits backoff_factor * backoff_base^n, scaled by random_unit().
    unsigned retries = 6;
    double backoff_base = 2.0;
    std::chrono::milliseconds backoff_factor{100};
    // How a back-off wait is spent (on the opening thread, or on the
    // reconnecting one); empty: sleep.
    std::function<void(std::chrono::milliseconds)> sleep;
    std::chrono::milliseconds connect_timeout{2000};
    // Per read or write on a connection; a command that times out discards it.
    std::chrono::milliseconds command_timeout{10000};
    // Connections kept for reuse; more are opened while callers overlap.
    size_t max_idle = 8;
    // How long a caller polls for a reply before sleeping until it comes
    // (0, the default: never poll, a blocking read). Polling burns the core
    // while it waits and on a loaded machine loses to the blocking read; it
    // may win a little latency only with the client on a core of its own.
    // A connection whose replies keep coming later than this stops polling
    // for a while.
    std::chrono::microseconds reply_poll{0};
};

class RedisCache final : public Cache {
public:
    static constexpr std::string_view kKeyPrefix = "zorv:cache:";

    // Parses the URL and makes the first connection, retrying with back-off.
    // Errors: "Redis client error: " (URL refused, nothing sent) or
    // "Redis connection error: " (no connection after the retries).
    static Async<Result<std::shared_ptr<RedisCache>>> open(std::string url, RedisOptions options = {});

    ~RedisCache() override;

    Async<Result<std::optional<std::string>>> get(std::string key) override;
    Async<Result<>> set(std::string key, std::string value, Ttl ttl) override;
    Async<Result<bool>> del(std::string key) override;
    Async<Result<>> clear() override;
    Async<CacheStats> stats() override;
    Async<Result<uint64_t>> cleanup_expired() override;
    Async<bool> exists(std::string key) override;
    Async<Result<std::vector<std::string>>> keys() override;

    // A value together with its remaining time to live, read in one
    // transaction. Counts a hit or a miss like `get`; failures are misses.
    struct Timed {
        std::string value;
        std::optional<uint64_t> ttl_ms;  // absent: the key does not expire
    };
    Async<std::optional<Timed>> get_timed(std::string key);

    struct Impl;
    explicit RedisCache(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zorv::cache
