// Real Redis servers for the tests: the shared one (ZORV_TEST_REDIS_URL, or a
// redis-server started here on a free loopback port), a database of it owned
// by this test process, servers a test may stop and restart, and a raw
// client to look behind the backends.
#pragma once

#include <hiredis/hiredis.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "test_util.hpp"

namespace zorv::test {

uint16_t free_port();

// A redis-server child process on 127.0.0.1, persistence off, working in a
// directory of its own.
class RedisProcess {
public:
    explicit RedisProcess(uint16_t port = free_port());
    ~RedisProcess();
    RedisProcess(const RedisProcess&) = delete;
    RedisProcess& operator=(const RedisProcess&) = delete;

    void start();  // waits until it answers PING
    void stop();
    void pause();   // SIGSTOP: connections stay open, nothing answers
    void resume();  // SIGCONT
    uint16_t port() const { return port_; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

private:
    uint16_t port_;
    testing::TempDir dir_;
    pid_t pid_ = -1;
};

// URL of a database on the shared server that no other test process uses
// at the same time (tests run in parallel processes against one server).
// The processes claim databases with lock files in ZORV_TEST_REDIS_LOCK_DIR,
// a directory of the run that started the server. The database is flushed by
// each fixture. A server of our own is ours alone.
const std::string& test_redis_url();

// Direct commands, for what a backend does not show.
class RawRedis {
public:
    explicit RawRedis(const std::string& url);
    ~RawRedis();
    RawRedis(const RawRedis&) = delete;
    RawRedis& operator=(const RawRedis&) = delete;

    struct Reply {
        int type = 0;
        long long integer = 0;
        std::string str;
        bool nil() const { return type == REDIS_REPLY_NIL; }
    };
    Reply cmd(const std::vector<std::string>& args);

private:
    redisContext* ctx_ = nullptr;
};

}  // namespace zorv::test
