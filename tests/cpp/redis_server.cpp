/*
 * Starts and controls redis-server child processes for the tests, and hands each test process the
 * URL of a database that it owns. RedisProcess spawns the server with persistence off and its
 * output sent to /dev/null, then polls with PING until it answers. Its stop, pause and resume work
 * by sending signals. test_redis_url builds its URL once. Without ZORV_TEST_REDIS_URL it starts a
 * server of its own, kept in own_server until the global test environment tears it down. Otherwise
 * it claims one of databases 1 to 15 with a file lock. RawRedis sends single commands through
 * hiredis for tests to inspect the server directly.
 */
#include "redis_server.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "cache/backends/redis.hpp"

extern char** environ;

namespace zorv::test {

// Binds to port 0 on loopback so that the kernel picks a port, reads the chosen port back with
// getsockname, and closes the socket before returning the port in host byte order.
uint16_t free_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// The server runs from construction until destruction, apart from explicit stop and start calls in
// between.
RedisProcess::RedisProcess(uint16_t port) : port_(port) { start(); }
RedisProcess::~RedisProcess() { stop(); }

void RedisProcess::start() {
    // pid_ is -1 whenever no child is held. A second start while the server runs does nothing, and
    // a start after stop launches a new server on the same port and directory.
    if (pid_ > 0) return;
    std::string port = std::to_string(port_);
    // The empty --save and --appendonly no turn persistence off, so a restarted server comes back
    // empty. The empty --logfile makes the server log to standard output, which the file actions
    // below point at /dev/null.
    std::vector<std::string> args = {"redis-server", "--bind", "127.0.0.1", "--port", port, "--save", "",
                                     "--appendonly", "no", "--dir", dir_.path(), "--logfile", ""};
    // These pointers point into args, which must stay alive until posix_spawnp has copied them.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // posix_spawnp searches PATH for redis-server and returns an error number rather than setting
    // errno.
    int rc = posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        pid_ = -1;
        throw std::runtime_error("cannot start redis-server");
    }
    // Each of the 200 tries is a connect with a 100 ms timeout followed by a 25 ms sleep. A server
    // that never answers PING with a status reply therefore fails the start after roughly 25
    // seconds at most.
    for (int i = 0; i < 200; ++i) {
        timeval tv{0, 100000};
        redisContext* c = redisConnectWithTimeout("127.0.0.1", port_, tv);
        bool up = false;
        if (c && !c->err) {
            auto* r = static_cast<redisReply*>(redisCommand(c, "PING"));
            up = r && r->type == REDIS_REPLY_STATUS;
            if (r) freeReplyObject(r);
        }
        if (c) redisFree(c);
        if (up) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("redis-server did not come up");
}

void RedisProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGCONT);  // a paused server cannot act on SIGTERM
    kill(pid_, SIGTERM);
    // Waiting reaps the child, so its listening socket has closed before a later start binds the
    // same port again.
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void RedisProcess::pause() {
    // A stopped process keeps its connections open but answers nothing, which is what lets clients
    // run into command timeouts.
    if (pid_ > 0) kill(pid_, SIGSTOP);
}

void RedisProcess::resume() {
    if (pid_ > 0) kill(pid_, SIGCONT);
}

namespace {

// Holds the server that test_redis_url starts when no shared server is named.
std::unique_ptr<RedisProcess> own_server;

// Stops the server this process started, if any.
class ServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // A write to a connection the server has closed must fail, not kill
        // the test process (Python ignores SIGPIPE as well).
        std::signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override { own_server.reset(); }
};
// gtest takes ownership of the environment registered here during static initialization.
[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new ServerEnvironment);

// Databases 1-15 of the shared server, one per test process, claimed with a
// lock file in the run's own directory: another run's server may have the
// same port number in its own network namespace.
int claim_database() {
    const char* dir = std::getenv("ZORV_TEST_REDIS_LOCK_DIR");
    if (!dir || !*dir) throw std::runtime_error("ZORV_TEST_REDIS_URL needs ZORV_TEST_REDIS_LOCK_DIR");
    auto lock = [&](int db, int how) {
        std::string path = std::string(dir) + "/redis-db" + std::to_string(db) + ".lock";
        // O_CLOEXEC keeps the lock descriptor out of exec'd children such as a spawned
        // redis-server. The lock therefore lasts only as long as this process.
        int fd = open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("cannot open " + path);
        if (flock(fd, how) == 0) return true;  // held until the process exits
        close(fd);
        return false;
    };
    // The first pass takes the first database whose lock is free, without blocking. When all
    // fifteen are held, the process blocks on one picked from its pid. For example, pid 1234 gives
    // 1 + 1234 % 15 = 1 + 4 = 5.
    for (int db = 1; db <= 15; ++db)
        if (lock(db, LOCK_EX | LOCK_NB)) return db;
    int db = 1 + static_cast<int>(getpid() % 15);
    lock(db, LOCK_EX);
    return db;
}

}  // namespace

const std::string& test_redis_url() {
    // The static local is initialized once, even when called from several threads, so a process
    // starts at most one server and claims at most one database.
    static const std::string url = [] {
        const char* env = std::getenv("ZORV_TEST_REDIS_URL");
        if (!env || !*env) {
            own_server = std::make_unique<RedisProcess>();
            // Database 1 is used because a server started here is shared with nobody.
            return own_server->url() + "/1";
        }
        auto ep = cache::parse_redis_url(env);
        if (!ep || ep->host.empty()) throw std::runtime_error(std::string("bad ZORV_TEST_REDIS_URL: ") + env);
        // An IPv6 host is bracketed again for the URL, so ::1 becomes [::1].
        std::string host = ep->host.find(':') != std::string::npos ? "[" + ep->host + "]" : ep->host;
        return "redis://" + host + ":" + std::to_string(ep->port) + "/" + std::to_string(claim_database());
    }();
    return url;
}

RawRedis::RawRedis(const std::string& url) {
    auto ep = cache::parse_redis_url(url);
    if (!ep) throw std::runtime_error("bad URL: " + url);
    ctx_ = redisConnect(ep->host.c_str(), ep->port);
    if (!ctx_ || ctx_->err) throw std::runtime_error("cannot connect to " + url);
    // Connects over TCP to the URL's host and port, then selects the URL's database unless it is
    // 0.
    if (ep->db) cmd({"SELECT", std::to_string(ep->db)});
}

RawRedis::~RawRedis() {
    if (ctx_) redisFree(ctx_);
}

// Each argument goes with its length, so arguments may hold binary bytes such as the two-byte
// value one test stores. A nil reply leaves str empty, and a null reply from hiredis throws.
RawRedis::Reply RawRedis::cmd(const std::vector<std::string>& args) {
    std::vector<const char*> argv;
    std::vector<size_t> lens;
    for (auto& a : args) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    auto* r = static_cast<redisReply*>(redisCommandArgv(ctx_, static_cast<int>(args.size()), argv.data(), lens.data()));
    if (!r) throw std::runtime_error("raw redis command failed");
    Reply out{r->type, r->integer, r->str ? std::string(r->str, r->len) : std::string()};
    freeReplyObject(r);
    return out;
}

}  // namespace zorv::test
