// The queue's own Redis client: the settings of one server, from which plain
// hiredis connections are opened. A connection waits for its socket on the
// io_context of whoever awaits the command, so a command never blocks a
// thread, and it is bound to no io_context between commands.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cache/backends/redis.hpp"
#include "core/async.hpp"
#include "core/error.hpp"

struct redisContext;
struct redisReply;

namespace zorv::queue {

struct RedisReplyFree {
    void operator()(redisReply* r) const noexcept;
};
using RedisReply = std::unique_ptr<redisReply, RedisReplyFree>;

struct RedisClientOptions {
    std::chrono::milliseconds connect_timeout{2000};
    // Longest wait for one reply; a blocking command adds its own time-out.
    std::chrono::milliseconds command_timeout{5000};
};

class RedisConnection;

class RedisClient {
public:
    // Parses the URL (redis://, unix://); connects nothing.
    static Result<std::shared_ptr<RedisClient>> open(std::string_view url, RedisClientOptions options = {});

    // A new connection, authenticated and on its database. RedisError with
    // the client's text when it cannot be opened.
    Result<std::unique_ptr<RedisConnection>> connect() const;

    const RedisClientOptions& options() const { return options_; }

    RedisClient(cache::RedisEndpoint endpoint, RedisClientOptions options)
        : endpoint_(std::move(endpoint)), options_(options) {}

private:
    cache::RedisEndpoint endpoint_;
    RedisClientOptions options_;
};

// One connection, used by one caller at a time. After an I/O failure, a
// time-out or an abandoned command it is closed for good (`broken()`): a
// reply still on its way could otherwise be read as the answer to the next
// command.
class RedisConnection {
public:
    RedisConnection(redisContext* ctx, RedisClientOptions options);
    ~RedisConnection();
    RedisConnection(const RedisConnection&) = delete;
    RedisConnection& operator=(const RedisConnection&) = delete;

    bool broken() const { return ctx_ == nullptr; }

    // In a forked child, on a connection the parent may be using at this
    // moment: closes this process's copy of the socket and touches nothing
    // else. A close sends nothing, and the parent's descriptor keeps the
    // connection open. The object must not be used or destroyed afterwards.
    void drop_inherited() noexcept;

    // Sends the commands in one write and reads one reply per command. An
    // error reply, also one inside EXEC's reply, fails the whole call with
    // its text; `extra_wait` is added to the reply time-out (for blocking
    // commands).
    Async<Result<std::vector<RedisReply>>> exchange(std::vector<std::vector<std::string>> commands,
                                                    std::chrono::milliseconds extra_wait = {});
    Async<Result<RedisReply>> command(std::vector<std::string> args, std::chrono::milliseconds extra_wait = {});

private:
    void discard();

    redisContext* ctx_;
    RedisClientOptions options_;
};

}  // namespace zorv::queue
