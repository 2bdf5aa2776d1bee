// The Redis queue against a live redis-server: the commands and keys it
// uses, messages surviving every way out of a consumer, other clients and
// processes on the same list, and a server that goes away or stalls.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>

#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "cache/backends/redis.hpp"
#include "fork_support.hpp"
#include "queue/backends/redis.hpp"
#include "redis_server.hpp"
#include "test_util.hpp"

namespace zorv::queue {
namespace {

using namespace std::chrono_literals;
using test::RawRedis;
using Clock = std::chrono::steady_clock;

template <class T>
T run(Async<T> op) { return run_blocking(std::move(op)); }

std::shared_ptr<RedisClient> client_for(const std::string& url, RedisClientOptions o = {}) {
    auto c = RedisClient::open(url, o);
    if (!c) throw std::runtime_error(c.error().display());
    return *c;
}

QueueMessage named(const std::string& text) {
    QueueMessage m = QueueMessage::make(text);
    m.id = "id-" + text;
    return m;
}

// A consumer of "jobs" in a forked child with its own client: it receives
// `count` one-character payloads (acking each when `ack`) and reports
// "<payloads> <owner>" through a pipe. An acking child then exits; a holding
// one stays alive, holding them, until killed.
struct ChildConsumer {
    pid_t pid = -1;
    std::string report;
};

ChildConsumer consume_in_child(const char* id, int count, bool ack) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    pid_t pid = fork();
    if (pid < 0) return {};
    if (pid == 0) {
        close(fds[0]);
        RedisQueue q{"jobs", client_for(test::test_redis_url())};
        auto c = std::move(*run(q.create_consumer(id)));
        std::string line;
        for (int i = 0; i < count; ++i) {
            auto r = run(c->receive());
            if (!r || !*r) continue;
            line += (*r)->payload;
            if (ack) (void)run(c->ack((*r)->id));
        }
        line += " " + redis_consumer_owner(*c);
        (void)!write(fds[1], line.data(), line.size());
        close(fds[1]);
        if (ack) _exit(0);
        for (;;) pause();
    }
    close(fds[1]);
    ChildConsumer child{pid, {}};
    char buf[256];
    ssize_t n;
    // A holding child keeps its end open: read up to the owner's 36 characters.
    const size_t whole = static_cast<size_t>(count) + 1 + 36;
    while (child.report.size() < whole && (n = read(fds[0], buf, sizeof buf)) > 0)
        child.report.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    return child;
}

// One whole command at the front of `buf` as a client sends it (an array of
// bulk strings): its arguments and its length in bytes, or nothing while
// part of it is still on its way.
std::optional<std::pair<std::vector<std::string>, size_t>> whole_command(std::string_view buf) {
    auto number = [&](size_t at) -> std::optional<std::pair<size_t, size_t>> {
        size_t end = buf.find("\r\n", at);
        if (end == std::string_view::npos) return std::nullopt;
        return std::pair{static_cast<size_t>(std::stoul(std::string(buf.substr(at + 1, end - at - 1)))), end + 2};
    };
    auto count = number(0);
    if (!count) return std::nullopt;
    std::vector<std::string> argv;
    size_t at = count->second;
    for (size_t i = 0; i < count->first; ++i) {
        auto len = at < buf.size() ? number(at) : std::nullopt;
        if (!len || buf.size() < len->second + len->first + 2) return std::nullopt;
        argv.emplace_back(buf.substr(len->second, len->first));
        at = len->second + len->first + 2;
    }
    return std::pair{std::move(argv), at};
}

// A loopback relay in front of the test server that holds each command of
// its clients back until `before` has run with it: a test can put another
// client's commands at an exact point inside a pipeline, with no timing.
class CommandRelay {
public:
    using Hook = std::function<void(const std::vector<std::string>& command)>;

    explicit CommandRelay(Hook before) : before_(std::move(before)) {
        auto ep = cache::parse_redis_url(test::test_redis_url());
        if (!ep || inet_pton(AF_INET, ep->host.c_str(), &upstream_.sin_addr) != 1)
            throw std::runtime_error("the relay needs an IPv4 test server: " + test::test_redis_url());
        upstream_.sin_family = AF_INET;
        upstream_.sin_port = htons(ep->port);
        db_ = ep->db;
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 8) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("relay cannot listen");
        port_ = ntohs(a.sin_port);
        acceptor_ = std::thread([this] { accept_all(); });
    }

    ~CommandRelay() {
        ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
        acceptor_.join();
        ::close(listener_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        for (auto& t : pumps_) t.join();
        for (int fd : fds_) ::close(fd);
    }

    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(db_); }

private:
    void accept_all() {
        for (;;) {
            int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(server, reinterpret_cast<const sockaddr*>(&upstream_), sizeof upstream_) != 0) {
                ::close(server);
                ::close(client);
                continue;
            }
            fds_.push_back(client);
            fds_.push_back(server);
            pumps_.emplace_back([client, server] { copy(server, client); });
            pumps_.emplace_back([this, client, server] { relay_commands(client, server); });
        }
    }

    static bool write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t w = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (w <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(w));
        }
        return true;
    }

    static void copy(int from, int to) {
        char buf[16384];
        ssize_t n;
        while ((n = ::read(from, buf, sizeof buf)) > 0)
            if (!write_all(to, {buf, static_cast<size_t>(n)})) break;
        ::shutdown(to, SHUT_WR);
    }

    void relay_commands(int client, int server) {
        std::string pending;
        char buf[16384];
        ssize_t n;
        while ((n = ::read(client, buf, sizeof buf)) > 0) {
            pending.append(buf, static_cast<size_t>(n));
            while (auto cmd = whole_command(pending)) {
                before_(cmd->first);
                if (!write_all(server, std::string_view(pending).substr(0, cmd->second))) return;
                pending.erase(0, cmd->second);
            }
        }
        ::shutdown(server, SHUT_WR);
    }

    Hook before_;
    sockaddr_in upstream_{};
    int64_t db_ = 0;
    int listener_ = -1;
    uint16_t port_ = 0;
    std::thread acceptor_;
    // Touched by the acceptor only, then by the destructor once it has ended.
    std::vector<int> fds_;
    std::vector<std::thread> pumps_;
};

class RedisQueueTest : public ::testing::Test {
protected:
    void SetUp() override { raw.cmd({"FLUSHDB"}); }
    // A new client: a test may have had the server drop `raw`.
    void TearDown() override { RawRedis(test::test_redis_url()).cmd({"FLUSHDB"}); }

    std::unique_ptr<QueueProducer> producer(RedisQueue& q) {
        auto p = run(q.create_producer());
        if (!p) throw std::runtime_error(p.error().display());
        return std::move(*p);
    }
    std::unique_ptr<QueueConsumer> consumer(RedisQueue& q, const std::string& id = "c") {
        auto c = run(q.create_consumer(id));
        if (!c) throw std::runtime_error(c.error().display());
        return std::move(*c);
    }
    long long llen(const std::string& key) { return raw.cmd({"LLEN", key}).integer; }
    // A command's reply, on a connection of its own; an error reply throws.
    RedisReply reply(const std::vector<std::string>& args) {
        auto conn = client->connect();
        if (!conn) throw std::runtime_error(conn.error().display());
        auto r = run((*conn)->command(args));
        if (!r) throw std::runtime_error(args.front() + ": " + r.error().display());
        return std::move(*r);
    }
    // The payloads of a list's elements, head first ("<junk>" for one that
    // is no message).
    std::vector<std::string> payloads(const std::string& key) {
        RedisReply r = reply({"LRANGE", key, "0", "-1"});
        std::vector<std::string> out;
        for (size_t i = 0; i < r->elements; ++i) {
            auto m = from_json(std::string(r->element[i]->str, r->element[i]->len));
            out.push_back(m ? m->payload : "<junk>");
        }
        return out;
    }
    static std::string processing_of(const QueueConsumer& c) {
        return processing_key("jobs", redis_consumer_owner(c));
    }
    // Ends a lease now, as its time-out would, and waits for the server to
    // drop the key.
    void end_lease(const std::string& owner) {
        const std::string key = lease_key("jobs", owner);
        ASSERT_EQ(raw.cmd({"EXISTS", key}).integer, 1) << "no live lease for " << owner;
        raw.cmd({"PEXPIRE", key, "1"});
        auto until = Clock::now() + 30s;
        while (raw.cmd({"EXISTS", key}).integer != 0 && Clock::now() < until) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(raw.cmd({"EXISTS", key}).integer, 0);
    }
    std::vector<std::string> receive_payloads(QueueConsumer& c, int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) {
            auto r = run(c.receive());
            if (!r) throw std::runtime_error(r.error().display());
            out.push_back(*r ? (*r)->payload : "<none>");
        }
        return out;
    }

    RawRedis raw{test::test_redis_url()};
    std::shared_ptr<RedisClient> client = client_for(test::test_redis_url());
    RedisQueue queue{"jobs", client};
};

TEST_F(RedisQueueTest, StoredFormIsTheMessageJsonUnderTheQueueName) {
    auto p = producer(queue);
    QueueMessage m = named("abc");
    m.headers = {{"k", "v"}};
    ASSERT_TRUE(run(p->send(m)));
    EXPECT_EQ(raw.cmd({"TYPE", "jobs"}).str, "list");
    EXPECT_EQ(raw.cmd({"LINDEX", "jobs", "0"}).str, to_json(m));

    ASSERT_TRUE(run(p->send_batch({})));
    EXPECT_EQ(llen("jobs"), 1);
    ASSERT_TRUE(run(p->send_batch({named("1"), named("2"), named("3")})));
    ASSERT_TRUE(run(p->send_multi({named("4")})));
    EXPECT_EQ(llen("jobs"), 5);
    for (int i = 1; i <= 4; ++i)
        EXPECT_EQ(from_json(raw.cmd({"LINDEX", "jobs", std::to_string(i)}).str)->payload, std::to_string(i));
}

TEST_F(RedisQueueTest, ReceiveAckNackKeepEveryMessageUntilSettled) {
    auto p = producer(queue);
    auto c = consumer(queue, "worker");
    const std::string processing = processing_of(*c);
    QueueMessage a = named("A");
    a.retry_count = 2;
    a.max_retries = 7;
    ASSERT_TRUE(run(p->send_batch({a, named("B")})));

    auto got = run(c->receive());
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, a);
    // Taken from the queue, parked until settled.
    EXPECT_EQ(llen("jobs"), 1);
    EXPECT_EQ(llen(processing), 1);

    // nack: back at the tail with one more retry, no longer parked.
    ASSERT_TRUE(run(c->nack("id-A")));
    EXPECT_EQ(llen(processing), 0);
    EXPECT_EQ(from_json(raw.cmd({"LINDEX", "jobs", "-1"}).str)->retry_count, 3u);
    auto b = run(c->receive());
    ASSERT_TRUE(b && *b);
    EXPECT_EQ((*b)->payload, "B");
    auto again = run(c->receive());
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->id, "id-A");
    EXPECT_EQ((*again)->retry_count, 3u);
    EXPECT_EQ((*again)->max_retries, 7u);

    // ack drops the parked copy; unknown ids change nothing.
    EXPECT_EQ(llen(processing), 2);
    ASSERT_TRUE(run(c->ack("id-B")));
    ASSERT_TRUE(run(c->ack("id-B")));
    ASSERT_TRUE(run(c->ack("nope")));
    ASSERT_TRUE(run(c->nack("nope")));
    EXPECT_EQ(llen(processing), 1);
    EXPECT_EQ(llen("jobs"), 0);
    ASSERT_TRUE(run(c->ack_multi({"id-A"})));
    EXPECT_EQ(llen(processing), 0);
}

TEST_F(RedisQueueTest, TwoLiveConsumersWithOneIdNeverShareAMessage) {
    for (const char* id : {"w1", ""}) {
        SCOPED_TRACE(id);
        raw.cmd({"FLUSHDB"});
        auto p = producer(queue);
        ASSERT_TRUE(run(p->send_batch({named("A"), named("B")})));
        auto first = consumer(queue, id);
        EXPECT_EQ(receive_payloads(*first, 1), std::vector<std::string>{"A"});
        // Same id, both alive: the second takes B, not the first one's A.
        auto second = consumer(queue, id);
        EXPECT_EQ(llen("jobs"), 1);
        EXPECT_EQ(receive_payloads(*second, 1), std::vector<std::string>{"B"});
        EXPECT_NE(processing_of(*first), processing_of(*second));
        EXPECT_EQ(llen(processing_of(*first)), 1);
        EXPECT_EQ(llen(processing_of(*second)), 1);
        // A third one, later, finds nothing of theirs to take back.
        auto third = consumer(queue, id);
        EXPECT_EQ(llen("jobs"), 0);
        // Each settles its own.
        ASSERT_TRUE(run(first->ack("id-B")));  // not its message: no change
        EXPECT_EQ(llen(processing_of(*second)), 1);
        ASSERT_TRUE(run(first->ack("id-A")));
        ASSERT_TRUE(run(second->ack("id-B")));
        EXPECT_EQ(llen(processing_of(*first)), 0);
        EXPECT_EQ(llen(processing_of(*second)), 0);
    }
}

TEST_F(RedisQueueTest, CrashedConsumersMessagesReturnWhenItsLeaseEnds) {
    // A consumer dropped without settling, in this process or killed in
    // another, keeps its messages while its lease runs; once it has ended,
    // the next consumer made, or a live one's receive, puts them back at the
    // head of the queue in their order.
    struct Case {
        const char* label;
        bool other_process;
        bool live_receiver;  // a consumer made before the crash takes them back
    };
    const Case cases[] = {
        {"dropped, new consumer", false, false},
        {"dropped, live consumer", false, true},
        {"killed process, new consumer", true, false},
        {"killed process, live consumer", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        raw.cmd({"FLUSHDB"});
        RedisQueue q{"jobs", client, RedisQueueOptions{.sweep_every = 0ms}};
        auto p = producer(q);
        ASSERT_TRUE(run(p->send_batch({named("A"), named("B"), named("C")})));
        std::unique_ptr<QueueConsumer> live;
        if (c.live_receiver) live = consumer(q, "w");
        std::string owner;
        if (!c.other_process) {
            auto gone = consumer(q, "w");
            EXPECT_EQ(receive_payloads(*gone, 2), (std::vector<std::string>{"A", "B"}));
            owner = redis_consumer_owner(*gone);
        } else {
            auto child = consume_in_child("w", 2, false);
            ASSERT_GT(child.pid, 0);
            kill(child.pid, SIGKILL);
            waitpid(child.pid, nullptr, 0);
            const std::string& line = child.report;
            ASSERT_EQ(line.substr(0, 3), "AB ");
            owner = line.substr(3);
        }
        ASSERT_FALSE(owner.empty());
        EXPECT_EQ(llen(processing_key("jobs", owner)), 2);
        // While the lease runs, nobody takes them.
        auto early = consumer(q, "w");
        EXPECT_EQ(llen("jobs"), 1);
        EXPECT_EQ(llen(processing_key("jobs", owner)), 2);
        end_lease(owner);
        std::unique_ptr<QueueConsumer> made;
        if (!c.live_receiver) {
            made = consumer(q, "w");
            EXPECT_EQ(llen("jobs"), 3);
        }
        QueueConsumer& taker = made ? *made : *live;
        EXPECT_EQ(receive_payloads(taker, 3), (std::vector<std::string>{"A", "B", "C"}));
        EXPECT_EQ(raw.cmd({"EXISTS", processing_key("jobs", owner)}).integer, 0);
        EXPECT_EQ(raw.cmd({"SISMEMBER", owners_key("jobs"), owner}).integer, 0);
    }
}

// A consumer whose lease ran out renews it on its next receive, while
// another consumer sweeps the queue. The sweep is replayed before each
// command of that receive in turn: wherever it lands, the message taken
// stays in the queue or in a listed owner's processing list, and returns to
// the queue once the consumer dies.
TEST_F(RedisQueueTest, SweepDuringARenewalNeverStrandsAMessage) {
    // Elements in processing lists whose owner is not in the owners set.
    const std::string stranded_script = R"lua(
local n = 0
for _, key in ipairs(redis.call('KEYS', ARGV[1] .. '*')) do
  if redis.call('SISMEMBER', KEYS[1], string.sub(key, #ARGV[1] + 1)) == 0 then n = n + redis.call('LLEN', key) end
end
return n
)lua";
    auto stranded = [&] {
        return raw.cmd({"EVAL", stranded_script, "1", owners_key("jobs"), processing_key("jobs", "")}).integer;
    };
    for (auto own_sweep : {std::chrono::milliseconds{0}, std::chrono::milliseconds{3'600'000}}) {
        for (int before = 0;; ++before) {
            raw.cmd({"FLUSHDB"});
            std::atomic<int> armed{-1}, seen{0};
            std::mutex mu;
            std::string swept_before;                          // guarded by mu
            std::vector<std::unique_ptr<QueueConsumer>> others;  // guarded by mu
            CommandRelay relay([&](const std::vector<std::string>& cmd) {
                if (armed.load() < 0 || seen.fetch_add(1) != armed.load()) return;
                // Another consumer made now sweeps the queue as it starts.
                auto other = consumer(queue, "other");
                std::lock_guard lk(mu);
                swept_before = cmd.front();
                others.push_back(std::move(other));
            });
            RedisQueue via_relay{"jobs", client_for(relay.url()), RedisQueueOptions{.sweep_every = own_sweep}};
            auto victim = consumer(via_relay, "victim");
            const std::string owner = redis_consumer_owner(*victim);
            end_lease(owner);  // quiet for longer than its lease
            raw.cmd({"RPUSH", "jobs", to_json(named("A"))});
            armed = before;
            auto got = run(victim->receive());
            armed = -1;
            if (seen.load() <= before) break;  // past the last command: every point was tried
            std::string at;
            {
                std::lock_guard lk(mu);
                at = swept_before;
            }
            SCOPED_TRACE("own sweep every " + std::to_string(own_sweep.count()) + " ms, other's sweep before command " +
                         std::to_string(before) + " (" + at + ")");
            ASSERT_TRUE(got && *got);
            EXPECT_EQ((*got)->payload, "A");
            EXPECT_EQ(stranded(), 0);
            // The consumer dies holding A; once its lease is gone, a sweep
            // puts A back.
            victim.reset();
            end_lease(owner);
            auto after = consumer(queue, "after");
            EXPECT_EQ(llen("jobs"), 1);
            EXPECT_EQ(receive_payloads(*after, 1), std::vector<std::string>{"A"});
        }
    }
}

TEST_F(RedisQueueTest, MalformedElementIsKeptAsideAndTheNextReceiveGoesOn) {
    auto c = consumer(queue);
    auto p = producer(queue);
    raw.cmd({"RPUSH", "jobs", "not json"});
    raw.cmd({"RPUSH", "jobs", R"({"id":"x","payload":[256]})"});
    ASSERT_TRUE(run(p->send(named("good"))));
    for (const char* want : {"expected value", "expected u8"}) {
        auto r = run(c->receive());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Serde);
        EXPECT_NE(r.error().display().find(want), std::string::npos) << r.error().display();
    }
    auto r = run(c->receive());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->payload, "good");
    EXPECT_EQ(llen(dead_letter_key("jobs")), 2);
    EXPECT_EQ(raw.cmd({"LINDEX", dead_letter_key("jobs"), "0"}).str, "not json");
    EXPECT_EQ(llen(processing_of(*c)), 1);  // only "good", unsettled
}

TEST_F(RedisQueueTest, ReceiveWhoseRenewalFailedLosesNothing) {
    auto p = producer(queue);
    auto c = consumer(queue);
    ASSERT_TRUE(run(p->send(named("A"))));
    // The owners set is not a set: the renewal fails, BLMOVE still runs.
    raw.cmd({"DEL", owners_key("jobs")});
    raw.cmd({"SET", owners_key("jobs"), "not a set"});
    auto r = run(c->receive());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::RedisError);
    EXPECT_EQ(llen(processing_of(*c)), 1);  // taken, unseen
    raw.cmd({"DEL", owners_key("jobs")});
    EXPECT_EQ(receive_payloads(*c, 1), std::vector<std::string>{"A"});
    ASSERT_TRUE(run(c->ack("id-A")));
    EXPECT_EQ(llen(processing_of(*c)), 0);
    EXPECT_EQ(llen("jobs"), 0);
}

// Another client wrote a string where a consumer puts a message: the queue
// (nack, hand_back, the reconciliation after a lost reply, a sweep) or the
// dead-letter list. The call fails with the server's error, the message stays
// in a processing list, and once the key is fixed a sweep returns it to the
// next consumer.
TEST_F(RedisQueueTest, KeyOfTheWrongTypeLeavesTheMessageParked) {
    const QueueMessage a = named("A");
    const std::string a_raw = to_json(a);
    struct Outcome {
        Result<> result;
        std::string owner;                     // whose processing list keeps the element
        std::unique_ptr<QueueConsumer> alive;  // that owner, when still alive
    };
    auto block = [&](const std::string& key) {
        raw.cmd({"DEL", key});
        raw.cmd({"SET", key, "not a list"});
    };
    // Each brings a consumer to the call that meets the string, then makes it.
    struct Case {
        const char* label;
        std::string blocked;
        std::string parked;  // the element that must stay
        std::function<Outcome()> act;
    };
    auto received = [&] {
        raw.cmd({"RPUSH", "jobs", a_raw});
        auto c = consumer(queue);
        auto got = run(c->receive());
        if (!got || !*got || (*got)->id != a.id) throw std::runtime_error("A not received");
        return c;
    };
    auto failed = [](auto r) { return r ? Result<>{} : Result<>(fail(r.error())); };
    const Case cases[] = {
        {"nack", "jobs", a_raw,
         [&] {
             auto c = received();
             block("jobs");
             auto r = run(c->nack(a.id));
             return Outcome{std::move(r), redis_consumer_owner(*c), std::move(c)};
         }},
        {"hand_back", "jobs", a_raw,
         [&] {
             auto c = received();
             block("jobs");
             auto r = run(c->hand_back({a}));
             return Outcome{std::move(r), redis_consumer_owner(*c), std::move(c)};
         }},
        {"reconciliation after a lost reply", "jobs", a_raw,
         [&] {
             raw.cmd({"RPUSH", "jobs", a_raw});
             auto c = consumer(queue);
             // The renewal fails and BLMOVE still takes A: unseen, to be
             // reconciled by the next receive.
             block(owners_key("jobs"));
             if (run(c->receive())) throw std::runtime_error("the renewal did not fail");
             raw.cmd({"DEL", owners_key("jobs")});
             block("jobs");
             auto r = failed(run(c->receive()));
             return Outcome{std::move(r), redis_consumer_owner(*c), std::move(c)};
         }},
        {"sweep of a lapsed owner", "jobs", a_raw,
         [&] {
             std::string owner = redis_consumer_owner(*received());
             end_lease(owner);
             block("jobs");
             return Outcome{failed(run(queue.create_consumer("next"))), owner, nullptr};
         }},
        {"dead letter", dead_letter_key("jobs"), "junk",
         [&] {
             block(dead_letter_key("jobs"));
             raw.cmd({"RPUSH", "jobs", "junk"});
             auto c = consumer(queue);
             auto r = failed(run(c->receive()));
             return Outcome{std::move(r), redis_consumer_owner(*c), std::move(c)};
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        raw.cmd({"FLUSHDB"});
        Outcome out = k.act();
        EXPECT_FALSE(out.result) << "reported success";
        if (!out.result) {
            EXPECT_EQ(out.result.error().kind(), ErrorKind::RedisError);
            EXPECT_TRUE(out.result.error().display().starts_with("Redis error: WRONGTYPE"))
                << out.result.error().display();
        }
        EXPECT_EQ(raw.cmd({"GET", k.blocked}).str, "not a list");
        const std::string processing = processing_key("jobs", out.owner);
        EXPECT_EQ(llen(processing), 1);
        EXPECT_EQ(raw.cmd({"LINDEX", processing, "0"}).str, k.parked);
        if (llen(processing) != 1) continue;  // lost: nothing for a sweep to find

        // Fixed; the owner goes quiet; the next consumer's sweep finds it.
        raw.cmd({"DEL", k.blocked});
        if (out.alive) {
            out.alive.reset();
            end_lease(out.owner);
        }
        auto next = consumer(queue, "next");
        EXPECT_EQ(raw.cmd({"EXISTS", processing}).integer, 0);
        auto r = run(next->receive());
        if (k.parked == a_raw) {
            ASSERT_TRUE(r && *r) << (r ? "none" : r.error().display());
            EXPECT_EQ(**r, a);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), ErrorKind::Serde);
            EXPECT_EQ(raw.cmd({"LINDEX", dead_letter_key("jobs"), "-1"}).str, "junk");
            EXPECT_EQ(llen(processing_of(*next)), 0);
        }
    }
}

// A consumer quiet past its lease whose message a sweep already put back
// settles it without adding a second copy.
TEST_F(RedisQueueTest, SettlingAMessageASweepTookBackAddsNoCopy) {
    for (const char* how : {"nack", "hand_back"}) {
        SCOPED_TRACE(how);
        raw.cmd({"FLUSHDB"});
        const QueueMessage a = named("A");
        ASSERT_TRUE(run(producer(queue)->send(a)));
        auto c = consumer(queue);
        ASSERT_EQ(receive_payloads(*c, 1), std::vector<std::string>{"A"});
        end_lease(redis_consumer_owner(*c));
        auto sweeper = consumer(queue, "sweeper");
        ASSERT_EQ(llen("jobs"), 1);
        auto r = std::string(how) == "nack" ? run(c->nack(a.id)) : run(c->hand_back({a}));
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(llen("jobs"), 1);
        EXPECT_EQ(llen(processing_of(*c)), 0);
        EXPECT_EQ(receive_payloads(*sweeper, 1), std::vector<std::string>{"A"});
    }
}

// An error reply inside EXEC's reply fails the exchange with its text.
TEST_F(RedisQueueTest, ErrorInsideATransactionFailsTheExchange) {
    raw.cmd({"SET", "jobs", "not a list"});
    auto conn = client->connect();
    ASSERT_TRUE(conn);
    std::vector<std::vector<std::string>> cmds = {
        {"MULTI"}, {"RPUSH", "other", "x"}, {"RPUSH", "jobs", "x"}, {"EXEC"}};
    auto r = run((*conn)->exchange(cmds));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("Redis error: WRONGTYPE")) << r.error().display();
    // The connection stays in step: the next command gets its own reply.
    auto len = run((*conn)->command({"LLEN", "other"}));
    ASSERT_TRUE(len);
    EXPECT_EQ((*len)->integer, 1);
}

TEST_F(RedisQueueTest, DeadLetterListKeepsItsNewestElements) {
    auto c = consumer(queue);
    std::vector<std::string> fill{"RPUSH", dead_letter_key("jobs")};
    for (size_t i = 0; i < kDeadLetterLimit; ++i) fill.push_back("old-" + std::to_string(i));
    raw.cmd(fill);
    raw.cmd({"RPUSH", "jobs", "junk"});
    ASSERT_FALSE(run(c->receive()));
    EXPECT_EQ(llen(dead_letter_key("jobs")), static_cast<long long>(kDeadLetterLimit));
    EXPECT_EQ(raw.cmd({"LINDEX", dead_letter_key("jobs"), "0"}).str, "old-1");
    EXPECT_EQ(raw.cmd({"LINDEX", dead_letter_key("jobs"), "-1"}).str, "junk");
}

TEST_F(RedisQueueTest, DeleteRemovesEveryKeyOfTheQueue) {
    RedisQueue other{"jobs:2", client};
    ASSERT_TRUE(run(producer(other)->send(named("kept"))));
    auto keep = consumer(other);
    auto p = producer(queue);
    ASSERT_TRUE(run(p->send_batch({named("A"), named("B"), named("C")})));
    raw.cmd({"RPUSH", "jobs", "junk"});
    raw.cmd({"LMOVE", "jobs", "jobs", "RIGHT", "LEFT"});
    auto c = consumer(queue);
    ASSERT_FALSE(run(c->receive()));  // junk: dead letter
    ASSERT_TRUE(run(c->receive()));   // A: in processing
    std::string owner;
    {
        auto gone = consumer(queue);
        ASSERT_TRUE(run(gone->receive()));  // B, left unsettled
        owner = redis_consumer_owner(*gone);
    }
    const std::vector<std::string> keys = {"jobs",
                                           dead_letter_key("jobs"),
                                           owners_key("jobs"),
                                           processing_of(*c),
                                           lease_key("jobs", redis_consumer_owner(*c)),
                                           processing_key("jobs", owner),
                                           lease_key("jobs", owner)};
    for (const auto& k : keys) EXPECT_EQ(raw.cmd({"EXISTS", k}).integer, 1) << k;
    const long long others = raw.cmd({"DBSIZE"}).integer - static_cast<long long>(keys.size());
    ASSERT_TRUE(run(queue.del()));
    for (const auto& k : keys) EXPECT_EQ(raw.cmd({"EXISTS", k}).integer, 0) << k;
    EXPECT_EQ(raw.cmd({"DBSIZE"}).integer, others);  // the other queue's keys stay
    EXPECT_EQ(llen("jobs:2"), 1);
    ASSERT_TRUE(run(queue.del()));  // nothing left: still fine
    // The queue stays usable.
    ASSERT_TRUE(run(p->send(named("D"))));
    EXPECT_EQ(receive_payloads(*consumer(queue), 1), std::vector<std::string>{"D"});
}

TEST_F(RedisQueueTest, FailedBatchReceiveHandsBackWhatItTook) {
    auto p = producer(queue);
    auto c = consumer(queue);
    ASSERT_TRUE(run(p->send_batch({named("A"), named("B")})));
    raw.cmd({"RPUSH", "jobs", "junk"});
    ASSERT_TRUE(run(p->send(named("C"))));
    auto r = run(c->receive_multi(4));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Serde);
    // A and B are back at the head, in order, unchanged and no longer
    // parked; C never left.
    EXPECT_EQ(llen("jobs"), 3);
    EXPECT_EQ(llen(processing_of(*c)), 0);
    auto again = run(c->receive_multi(3));
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)[0]->payload, "A");
    EXPECT_EQ((*again)[0]->retry_count, 0u);
    EXPECT_EQ((*again)[1]->payload, "B");
    EXPECT_EQ((*again)[2]->payload, "C");
}

// Which of a set of elements the commands through a relay carried: for each
// command that carried any, their indices, each once.
class ElementLog {
public:
    explicit ElementLog(const std::vector<std::string>& elements) : elements_(elements) {
        for (size_t i = 0; i < elements.size(); ++i) index_.emplace(elements[i], i);
    }

    void see(const std::vector<std::string>& command) {
        std::vector<size_t> carried;
        for (const auto& a : command)
            if (auto it = index_.find(a);
                it != index_.end() && std::find(carried.begin(), carried.end(), it->second) == carried.end())
                carried.push_back(it->second);
        std::lock_guard lk(mu_);
        ++commands_;
        if (!carried.empty()) calls_.push_back(std::move(carried));
    }

    size_t commands() {
        std::lock_guard lk(mu_);
        return commands_;
    }
    std::vector<std::vector<size_t>> calls() {
        std::lock_guard lk(mu_);
        return calls_;
    }

    // Every call carries one element, or elements of `bound` bytes at most.
    void expect_bounded(size_t bound) {
        for (const auto& call : calls()) {
            size_t bytes = 0;
            for (size_t i : call) bytes += elements_[i].size();
            EXPECT_TRUE(call.size() == 1 || bytes <= bound)
                << call.size() << " elements of " << bytes << " bytes in one call, bound " << bound;
        }
    }

private:
    std::vector<std::string> elements_;
    std::unordered_map<std::string, size_t> index_;
    std::mutex mu_;
    size_t commands_ = 0;                     // guarded by mu_
    std::vector<std::vector<size_t>> calls_;  // guarded by mu_
};

// Messages "id-0".. whose JSON forms are about 4 kB per KiB of payload.
std::vector<QueueMessage> sized(const std::vector<size_t>& payloads) {
    std::vector<QueueMessage> out;
    for (size_t i = 0; i < payloads.size(); ++i) {
        QueueMessage m = QueueMessage::make(std::string(payloads[i], static_cast<char>('a' + i % 26)));
        m.id = "id-" + std::to_string(i);
        out.push_back(std::move(m));
    }
    return out;
}

std::vector<std::string> ids_of(const std::vector<QueueMessage>& messages) {
    std::vector<std::string> out;
    for (const auto& m : messages) out.push_back(m.id);
    return out;
}

// A batch given back moves in calls of bounded size, each waiting for its
// own reply, and lands at the head of the queue in the order received; an
// ordinary batch takes one call.
TEST_F(RedisQueueTest, BatchHandedBackInBoundedCallsKeepsItsOrder) {
    struct Case {
        const char* label;
        size_t move_bytes;
        std::vector<size_t> payloads;
    };
    const size_t kib = 1024;
    const Case cases[] = {
        {"ordinary batch, default bound", RedisQueueOptions{}.move_bytes, {kib, kib, kib}},
        // Elements of about 4.3 kB: three to a call.
        {"several to a call", 13'000, std::vector<size_t>(8, kib)},
        {"one over the bound goes alone", 13'000, {kib, 8 * kib, kib, kib}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        raw.cmd({"FLUSHDB"});
        const std::vector<QueueMessage> sent = sized(k.payloads);
        ASSERT_TRUE(run(producer(queue)->send_batch(sent)));
        raw.cmd({"RPUSH", "jobs", to_json(named("after"))});
        std::atomic<ElementLog*> log{nullptr};
        CommandRelay relay([&](const std::vector<std::string>& cmd) {
            if (auto* l = log.load()) l->see(cmd);
        });
        RedisQueue via_relay{"jobs", client_for(relay.url()), RedisQueueOptions{.move_bytes = k.move_bytes}};
        auto c = consumer(via_relay);
        std::vector<QueueMessage> got;
        for (size_t i = 0; i < sent.size(); ++i) {
            auto r = run(c->receive());
            ASSERT_TRUE(r && *r);
            got.push_back(std::move(**r));
        }
        std::vector<std::string> elements;
        for (const auto& m : sent) elements.push_back(to_json(m));
        ElementLog seen(elements);
        log = &seen;
        auto back = run(c->hand_back(got));
        log = nullptr;
        ASSERT_TRUE(back) << back.error().display();

        EXPECT_EQ(llen(processing_of(*c)), 0);
        std::vector<int> times(sent.size(), 0);
        for (const auto& call : seen.calls())
            for (size_t i : call) ++times[i];
        EXPECT_EQ(times, std::vector<int>(sent.size(), 1)) << "each element carried once";
        seen.expect_bounded(k.move_bytes);
        if (k.move_bytes == RedisQueueOptions{}.move_bytes) EXPECT_EQ(seen.commands(), 1u);
        else EXPECT_GT(seen.calls().size(), 1u);

        std::vector<QueueMessage> again;
        for (size_t i = 0; i < sent.size(); ++i) {
            auto r = run(c->receive());
            ASSERT_TRUE(r && *r);
            again.push_back(std::move(**r));
        }
        EXPECT_EQ(again, sent);
        EXPECT_EQ(receive_payloads(*c, 1), std::vector<std::string>{"after"});
    }
}

// The queue refuses the messages a failed batch receive gives back (its key
// turned into a string meanwhile): the call reports both failures, and once
// the key is fixed the next receives deliver them again, in order, in calls
// of bounded size.
TEST_F(RedisQueueTest, BatchReceiveWhoseHandBackFailsReturnsItsMessagesAtTheNextReceive) {
    struct Case {
        const char* label;
        size_t move_bytes;
        size_t messages;
    };
    const Case cases[] = {
        {"default bound", RedisQueueOptions{}.move_bytes, 2},
        {"pages and moves of bounded size", 13'000, 6},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        raw.cmd({"FLUSHDB"});
        const std::vector<QueueMessage> sent = sized(std::vector<size_t>(k.messages, 1024));
        ASSERT_TRUE(run(producer(queue)->send_batch(sent)));
        raw.cmd({"RPUSH", "jobs", "junk"});
        std::vector<std::string> elements;
        for (const auto& m : sent) elements.push_back(to_json(m));
        ElementLog seen(elements);
        std::atomic<bool> block_queue{false}, logging{false};
        CommandRelay relay([&](const std::vector<std::string>& cmd) {
            if (logging.load()) seen.see(cmd);
            // As the junk goes to the dead letters, another client turns the
            // queue's key into a string.
            bool dead_letter_move = std::find(cmd.begin(), cmd.end(), dead_letter_key("jobs")) != cmd.end();
            if (dead_letter_move && block_queue.exchange(false)) {
                RawRedis other(test::test_redis_url());
                other.cmd({"SET", "jobs", "not a list"});
            }
        });
        RedisQueue via_relay{"jobs", client_for(relay.url()), RedisQueueOptions{.move_bytes = k.move_bytes}};
        auto c = consumer(via_relay);
        block_queue = true;
        auto r = run(c->receive_multi(k.messages + 1));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::Serde);
        const std::string text = r.error().display();
        EXPECT_TRUE(text.starts_with("Serialization error: expected value")) << text;
        EXPECT_NE(text.find("; handing back the " + std::to_string(k.messages) +
                            " messages received before it also failed: Redis error: WRONGTYPE"),
                  std::string::npos)
            << text;
        EXPECT_EQ(raw.cmd({"GET", "jobs"}).str, "not a list");
        EXPECT_EQ(llen(processing_of(*c)), static_cast<long long>(k.messages));  // parked, not lost

        raw.cmd({"DEL", "jobs"});
        logging = true;
        auto again = run(c->receive_multi(k.messages));
        logging = false;
        ASSERT_TRUE(again) << again.error().display();
        std::vector<QueueMessage> got;
        for (auto& m : *again) {
            ASSERT_TRUE(m) << "a message did not come back";
            got.push_back(std::move(*m));
        }
        EXPECT_EQ(got, sent);
        seen.expect_bounded(k.move_bytes);
        ASSERT_TRUE(run(c->ack_multi(ids_of(sent))));
        EXPECT_EQ(llen(processing_of(*c)), 0);
        EXPECT_EQ(llen("jobs"), 0);
    }
}

// A consumer holding 600 messages hands back a part of them, picked by the
// case and in the case's order, with calls bounded so tightly that most
// searches of its processing list outgrow one call. The queue gets the part
// in the order given, in front of what it held; the processing list keeps
// the rest in the order received, and they still ack. When the queue refuses
// them (its key holds a string), the hand-back fails, the processing list is
// as it was, and the next receive returns the part in its order.
TEST_F(RedisQueueTest, HandingBackAnyPartKeepsBothListsInOrder) {
    constexpr size_t kHeld = 600;
    auto range = [](size_t from, size_t to) {
        std::vector<size_t> v;
        for (size_t i = from; i < to; ++i) v.push_back(i);
        return v;
    };
    std::vector<size_t> every_other, scrambled;
    for (size_t i = 1; i < kHeld; i += 2) every_other.push_back(i);
    for (size_t i = 0; i < 200; ++i) scrambled.push_back(i * 7 % kHeld);
    std::vector<size_t> one_of_two = range(2, 300);
    one_of_two.insert(one_of_two.begin(), 0);
    struct Case {
        const char* label;
        std::vector<size_t> picked;  // in the order handed back
        bool twin = false;           // messages 0 and 1 are one message, received twice
        bool refused = false;
    };
    const Case cases[] = {
        {"older half", range(0, 300)},
        {"newer half", range(300, kHeld)},
        {"middle third", range(200, 400)},
        {"every other one", every_other},
        {"three oldest", range(0, 3)},
        {"scrambled", scrambled},
        {"one of two identical elements", one_of_two, true},
        {"both identical elements", range(0, 300), true},
        {"older half, the queue refuses", range(0, 300), false, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        raw.cmd({"FLUSHDB"});
        std::vector<QueueMessage> sent;
        for (size_t i = 0; i < kHeld; ++i) sent.push_back(named("m" + std::to_string(i)));
        if (k.twin) sent[1] = sent[0];
        RedisQueue q{"jobs", client, RedisQueueOptions{.move_bytes = 64u << 10}};
        ASSERT_TRUE(run(producer(q)->send_batch(sent)));
        raw.cmd({"RPUSH", "jobs", to_json(named("after"))});
        auto c = consumer(q);
        ASSERT_TRUE(run(c->receive_multi(kHeld)));
        const std::string processing = processing_of(*c);
        const std::vector<std::string> received = payloads(processing);

        std::vector<bool> picked(kHeld, false);
        std::vector<QueueMessage> back;
        std::vector<std::string> back_payloads, kept_payloads, kept_ids;
        for (size_t i : k.picked) {
            picked[i] = true;
            back.push_back(sent[i]);
            back_payloads.push_back(sent[i].payload);
        }
        for (size_t i = 0; i < kHeld; ++i)
            if (!picked[i]) {
                kept_payloads.push_back(sent[i].payload);
                kept_ids.push_back(sent[i].id);
            }
        if (k.refused) {
            raw.cmd({"DEL", "jobs"});
            raw.cmd({"SET", "jobs", "not a list"});
        }
        auto r = run(c->hand_back(back));
        if (k.refused) {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().display().starts_with("Redis error: WRONGTYPE")) << r.error().display();
            EXPECT_EQ(raw.cmd({"GET", "jobs"}).str, "not a list");
            EXPECT_EQ(payloads(processing), received);
            raw.cmd({"DEL", "jobs"});
            auto again = run(c->receive_multi(back.size()));
            ASSERT_TRUE(again) << again.error().display();
            std::vector<std::string> got;
            for (auto& m : *again) got.push_back(m ? m->payload : "<none>");
            EXPECT_EQ(got, back_payloads);
            for (const auto& m : back) kept_ids.push_back(m.id);
        } else {
            ASSERT_TRUE(r) << r.error().display();
            back_payloads.push_back("after");
            EXPECT_EQ(payloads("jobs"), back_payloads);
            EXPECT_EQ(payloads(processing), kept_payloads);
        }
        ASSERT_TRUE(run(c->ack_multi(kept_ids)));
        EXPECT_EQ(llen(processing), 0);
    }
}

// The changes to the server's slow-log threshold while it lives, and the
// entries logged meanwhile that name a given text among their arguments
// (each cut to 128 bytes by the server).
class SlowLog {
public:
    SlowLog(std::function<RedisReply(const std::vector<std::string>&)> command, std::chrono::microseconds slower_than)
        : command_(std::move(command)) {
        RedisReply was = command_({"CONFIG", "GET", "slowlog-log-slower-than"});
        if (was->elements == 2) previous_ = std::string(was->element[1]->str, was->element[1]->len);
        command_({"CONFIG", "SET", "slowlog-log-slower-than", std::to_string(slower_than.count())});
    }
    ~SlowLog() {
        try {
            command_({"CONFIG", "SET", "slowlog-log-slower-than", previous_});
        } catch (...) {
        }
    }

    // "<microseconds> <command>" of each entry naming `text`.
    std::vector<std::string> naming(const std::string& text) {
        RedisReply log = command_({"SLOWLOG", "GET", "-1"});
        std::vector<std::string> out;
        for (size_t i = 0; i < log->elements; ++i) {
            const redisReply* e = log->element[i];
            if (e->type != REDIS_REPLY_ARRAY || e->elements < 4 || e->element[3]->type != REDIS_REPLY_ARRAY) continue;
            const redisReply* argv = e->element[3];
            bool names = false;
            for (size_t j = 0; j < argv->elements && !names; ++j)
                names = std::string_view(argv->element[j]->str, argv->element[j]->len).find(text) != std::string::npos;
            if (names)
                out.push_back(std::to_string(e->element[2]->integer) + " us " +
                              std::string(argv->element[0]->str, argv->element[0]->len));
        }
        return out;
    }

private:
    std::function<RedisReply(const std::vector<std::string>&)> command_;
    std::string previous_ = "10000";
};

// A consumer holding 20,000 messages hands back the older half. Searching
// each one from the tail of its processing list past the 10,000 newer ones
// took one call of seconds, while the server answered nobody else, and the
// hand-back reported a time-out although it went through. No call of it
// reaches the server's slow log at one second, which leaves room for a
// loaded machine.
TEST_F(RedisQueueTest, HandingBackOlderMessagesWhileManyStayHeldTakesOnlyShortCalls) {
    constexpr size_t kHeld = 20'000;
    std::vector<QueueMessage> sent;
    std::vector<std::string> fill{"RPUSH", "jobs"};
    for (size_t i = 0; i < kHeld; ++i) {
        sent.push_back(named(std::to_string(i)));
        fill.push_back(to_json(sent.back()));
    }
    raw.cmd(fill);
    auto c = consumer(queue);
    ASSERT_TRUE(run(c->receive_multi(kHeld)));
    const std::vector<QueueMessage> older(sent.begin(), sent.begin() + kHeld / 2);
    std::vector<std::string> older_payloads, newer_payloads, newer_ids;
    for (size_t i = 0; i < kHeld; ++i) {
        (i < kHeld / 2 ? older_payloads : newer_payloads).push_back(sent[i].payload);
        if (i >= kHeld / 2) newer_ids.push_back(sent[i].id);
    }

    SlowLog log([&](const std::vector<std::string>& args) { return reply(args); }, 1s);
    auto back = run(c->hand_back(older));
    ASSERT_TRUE(back) << back.error().display();
    const auto slow = log.naming(redis_consumer_owner(*c));
    EXPECT_TRUE(slow.empty()) << slow.size() << " calls of a second or more, the first: " << slow.front();

    EXPECT_EQ(payloads("jobs"), older_payloads);
    const std::string processing = processing_of(*c);
    EXPECT_EQ(payloads(processing), newer_payloads);
    ASSERT_TRUE(run(c->ack_multi(newer_ids)));
    EXPECT_EQ(llen(processing), 0);
}

// An element that is no message, refused by the dead-letter list (its key
// holds a string): each receive that meets it reports the refusal, the
// element stays parked where it is found again, and the messages behind it
// are delivered. Once its consumer is gone, a sweep returns it to the queue
// and the next consumer meets it in turn.
TEST_F(RedisQueueTest, ElementTheDeadLettersRefuseStaysParkedWhileTheQueueGoesOn) {
    raw.cmd({"SET", dead_letter_key("jobs"), "not a list"});
    auto refused = [](const auto& r) {
        ASSERT_FALSE(r) << "received";
        EXPECT_EQ(r.error().kind(), ErrorKind::RedisError);
        EXPECT_TRUE(r.error().display().starts_with("Redis error: WRONGTYPE")) << r.error().display();
    };
    auto p = producer(queue);
    ASSERT_TRUE(run(p->send(named("A"))));
    raw.cmd({"RPUSH", "jobs", "junk"});
    ASSERT_TRUE(run(p->send_batch({named("B"), named("C")})));
    auto c = consumer(queue);
    refused(run(c->receive_multi(4)));  // A goes back, the junk stays parked
    auto abc = run(c->receive_multi(3));
    ASSERT_TRUE(abc) << abc.error().display();
    std::vector<std::string> payloads;
    for (const auto& m : *abc) payloads.push_back(m ? m->payload : "<none>");
    EXPECT_EQ(payloads, (std::vector<std::string>{"A", "B", "C"}));
    ASSERT_TRUE(run(c->ack_multi({"id-A", "id-B", "id-C"})));

    raw.cmd({"RPUSH", "jobs", "junk 2"});
    ASSERT_TRUE(run(p->send(named("D"))));
    refused(run(c->receive()));
    EXPECT_EQ(receive_payloads(*c, 1), std::vector<std::string>{"D"});
    ASSERT_TRUE(run(c->ack("id-D")));
    EXPECT_EQ(llen("jobs"), 0);
    const std::string processing = processing_of(*c);
    EXPECT_EQ(llen(processing), 2);
    EXPECT_EQ(raw.cmd({"LINDEX", processing, "0"}).str, "junk");
    EXPECT_EQ(raw.cmd({"LINDEX", processing, "1"}).str, "junk 2");

    const std::string owner = redis_consumer_owner(*c);
    c.reset();
    end_lease(owner);
    auto next = consumer(queue, "next");
    EXPECT_EQ(llen("jobs"), 2);
    ASSERT_TRUE(run(p->send(named("E"))));
    refused(run(next->receive()));
    refused(run(next->receive()));
    EXPECT_EQ(receive_payloads(*next, 1), std::vector<std::string>{"E"});
    EXPECT_EQ(llen(processing_of(*next)), 3);
    EXPECT_EQ(raw.cmd({"GET", dead_letter_key("jobs")}).str, "not a list");
}

TEST_F(RedisQueueTest, PausedConsumerReturnsAtOnceStatsPurgeDelete) {
    auto p = producer(queue);
    auto c = consumer(queue);
    ASSERT_TRUE(run(p->send_batch({named("A"), named("B")})));
    ASSERT_TRUE(run(c->pause()));
    auto t = Clock::now();
    auto none = run(c->receive_multi(3));
    EXPECT_LT(Clock::now() - t, 100ms);
    ASSERT_TRUE(none);
    EXPECT_EQ(none->size(), 3u);
    EXPECT_FALSE((*none)[0]);
    EXPECT_EQ(llen("jobs"), 2);
    ASSERT_TRUE(run(c->resume()));

    auto st = run(queue.get_stats());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->queue_name, "jobs");
    EXPECT_EQ(st->message_count, 2u);
    EXPECT_EQ(st->consumer_count, 0u);
    EXPECT_EQ(st->backend_instances, 0u);

    ASSERT_TRUE(run(queue.purge()));
    EXPECT_EQ(run(queue.get_stats())->message_count, 0u);
    ASSERT_TRUE(run(queue.purge()));  // a missing list too
    ASSERT_TRUE(run(p->send(named("C"))));
    ASSERT_TRUE(run(queue.del()));
    EXPECT_EQ(raw.cmd({"EXISTS", "jobs"}).integer, 0);
    ASSERT_TRUE(run(p->send(named("D"))));  // usable after delete
    EXPECT_EQ(run(queue.get_stats())->message_count, 1u);
}

TEST_F(RedisQueueTest, EmptyReceiveWaitsForTheServerTimeOutOrTheNextPush) {
    auto c = consumer(queue);
    auto t = Clock::now();
    auto r = run(c->receive());
    auto waited = Clock::now() - t;
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_GE(waited, 4500ms);
    EXPECT_LT(waited, 7000ms);

    std::thread pusher([&] {
        std::this_thread::sleep_for(200ms);
        RawRedis other(test::test_redis_url());
        other.cmd({"RPUSH", "jobs", to_json(named("late"))});
    });
    t = Clock::now();
    r = run(c->receive());
    pusher.join();
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->payload, "late");
    EXPECT_LT(Clock::now() - t, 2000ms);
}

TEST_F(RedisQueueTest, AbandonedReceiveDiscardsItsConnection) {
    auto c = consumer(queue);
    {
        asio::io_context ctx(1);
        asio::co_spawn(ctx, [&]() -> Async<void> { (void)co_await c->receive(); }, asio::detached);
        ctx.run_for(200ms);  // BLMOVE is now waiting on the server
    }  // the io_context goes, and the waiting receive with it
    auto p = producer(queue);
    ASSERT_TRUE(run(p->send(named("A"))));
    auto r = run(c->receive());
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->payload, "A");
}

TEST_F(RedisQueueTest, ElementTakenForALostReplyReturnsAfterReconnecting) {
    auto p = producer(queue);
    auto c = consumer(queue);
    ASSERT_TRUE(run(p->send_batch({named("A"), named("B")})));
    auto a = run(c->receive());
    ASSERT_TRUE(a && *a);
    // As if a receive's reply had been lost: B moved to processing, unseen.
    raw.cmd({"LMOVE", "jobs", processing_of(*c), "LEFT", "RIGHT"});
    // Drop the consumer's connection from the server side: every client on
    // this test's database but the one asking (other test processes use
    // other databases of a shared server).
    RawRedis killer(test::test_redis_url());
    std::string db = test::test_redis_url().substr(test::test_redis_url().rfind('/') + 1);
    long long me = killer.cmd({"CLIENT", "ID"}).integer;
    std::string clients = killer.cmd({"CLIENT", "LIST"}).str;
    int killed = 0;
    for (size_t a = 0, b; a < clients.size(); a = b + 1) {
        b = clients.find('\n', a);
        if (b == std::string::npos) b = clients.size();
        std::string line = clients.substr(a, b - a);
        if (line.find(" db=" + db + " ") == std::string::npos) continue;
        std::string id = line.substr(3, line.find(' ') - 3);
        if (id == std::to_string(me)) continue;
        killed += static_cast<int>(killer.cmd({"CLIENT", "KILL", "ID", id}).integer);
    }
    ASSERT_GE(killed, 2);
    RawRedis fresh(test::test_redis_url());
    auto broken = run(c->receive());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), ErrorKind::RedisError);
    auto b = run(c->receive());
    ASSERT_TRUE(b && *b) << (b ? "none" : b.error().display());
    EXPECT_EQ((*b)->payload, "B");
    // A, handed out and unsettled, stayed parked; then both settle.
    EXPECT_EQ(fresh.cmd({"LLEN", processing_of(*c)}).integer, 2);
    ASSERT_TRUE(run(c->ack("id-A")));
    ASSERT_TRUE(run(c->ack("id-B")));
    EXPECT_EQ(fresh.cmd({"LLEN", processing_of(*c)}).integer, 0);
}

TEST_F(RedisQueueTest, ReservedNamesAndCacheKeysStayApart) {
    for (const char* name : {"zorv:cache:jobs", "zorv:queue:dead:jobs"}) {
        RedisQueue bad{name, client};
        auto p = run(bad.create_producer());
        ASSERT_FALSE(p);
        EXPECT_EQ(p.error().kind(), ErrorKind::Config);
        EXPECT_FALSE(run(bad.purge()));
    }
    auto cache = run(cache::RedisCache::open(test::test_redis_url()));
    ASSERT_TRUE(cache);
    ASSERT_TRUE(run((*cache)->set("jobs", "cached", std::nullopt)));
    auto p = producer(queue);
    auto c = consumer(queue);
    ASSERT_TRUE(run(p->send_batch({named("A"), named("B")})));
    ASSERT_TRUE(run(c->receive()));
    raw.cmd({"RPUSH", "jobs", "junk"});
    raw.cmd({"LMOVE", "jobs", "jobs", "RIGHT", "LEFT"});
    ASSERT_FALSE(run(c->receive()));  // junk to the dead-letter list
    ASSERT_TRUE(run((*cache)->clear()));
    EXPECT_EQ(llen("jobs"), 1);
    EXPECT_EQ(llen(processing_of(*c)), 1);
    EXPECT_EQ(llen(dead_letter_key("jobs")), 1);
    ASSERT_TRUE(run((*cache)->set("jobs", "cached", std::nullopt)));
    ASSERT_TRUE(run(queue.purge()));
    EXPECT_EQ(*run((*cache)->get("jobs")), std::optional<std::string>("cached"));
}

// ---------------------------------------------------------------------------
// Other clients and processes.

// The interpreter the build was configured with: `make test` installs redis-py there.
std::string python() { return ZORV_TEST_PYTHON; }

// Runs a redis-py script with the server's URL as its argument; its output,
// nothing when redis-py is missing.
std::optional<std::string> redis_py(const std::string& script) {
    zorv::testing::TempDir dir;
    auto file = dir / "client.py";
    std::ofstream(file) << script;
    std::string cmd = python() + " " + file.string() + " " + test::test_redis_url() + " 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return std::nullopt;
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    int status = pclose(f);
    if (out.find("No module named 'redis'") != std::string::npos) return std::nullopt;
    if (status != 0) throw std::runtime_error("redis-py script failed: " + out);
    return out;
}

TEST_F(RedisQueueTest, InteroperatesWithRedisPy) {
    auto p = producer(queue);
    QueueMessage m = named("héllo");
    m.headers = {{"trace", "t-1"}};
    ASSERT_TRUE(run(p->send(m)));
    auto out = redis_py(R"(
import json, sys, redis
r = redis.Redis.from_url(sys.argv[1])
[elem] = r.lrange("jobs", 0, -1)
doc = json.loads(elem)
assert list(doc) == ["id", "payload", "headers", "timestamp", "retry_count", "max_retries"], list(doc)
assert bytes(doc["payload"]).decode() == "héllo"
assert list(doc["timestamp"]) == ["secs_since_epoch", "nanos_since_epoch"]
print(doc["id"], doc["headers"]["trace"], doc["retry_count"], doc["max_retries"])
doc = {"max_retries": 9, "id": "from-python", "payload": list(b"py"), "headers": {"a": "b"},
       "timestamp": {"secs_since_epoch": 1700000000, "nanos_since_epoch": 5}, "retry_count": 1}
r.rpush("jobs", json.dumps(doc))
)");
    ASSERT_TRUE(out) << "redis-py is not installed for " << python();
    EXPECT_EQ(*out, "id-héllo t-1 0 3\n");
    auto c = consumer(queue);
    auto mine = run(c->receive());
    ASSERT_TRUE(mine && *mine);
    EXPECT_EQ(**mine, m);
    auto theirs = run(c->receive());
    ASSERT_TRUE(theirs && *theirs);
    EXPECT_EQ((*theirs)->id, "from-python");
    EXPECT_EQ((*theirs)->payload, "py");
    EXPECT_EQ((*theirs)->headers.at("a"), "b");
    EXPECT_EQ((*theirs)->timestamp, (Timestamp{1700000000, 5}));
    EXPECT_EQ((*theirs)->retry_count, 1u);
    EXPECT_EQ((*theirs)->max_retries, 9u);
}

TEST_F(RedisQueueTest, ConsumerInAnotherProcessSharesTheQueue) {
    auto p = producer(queue);
    ASSERT_TRUE(run(p->send_batch({named("1"), named("2"), named("3"), named("4")})));
    // Another process: its own client, connection and consumer.
    auto child = consume_in_child("other", 2, true);
    ASSERT_GT(child.pid, 0);
    waitpid(child.pid, nullptr, 0);
    const std::string& theirs = child.report;
    ASSERT_GT(theirs.size(), 3u);
    EXPECT_EQ(theirs.substr(0, 3), "12 ");
    EXPECT_EQ(llen(processing_key("jobs", theirs.substr(3))), 0);  // acked there
    auto c = consumer(queue, "here");
    std::string mine;
    for (int i = 0; i < 2; ++i) {
        auto r = run(c->receive());
        ASSERT_TRUE(r && *r);
        mine += (*r)->payload;
    }
    EXPECT_EQ(mine, "34");
    EXPECT_EQ(run(queue.get_stats())->message_count, 0u);
}

// Pre-forked workers: the parent makes a producer, forks three workers and
// goes on sending through it beside them. A connection shared across the
// fork would let one process take another's reply: every send must be
// answered, and every message stored once.
TEST_F(RedisQueueTest, ProducerUsedByForkedWorkersAndTheirParent) {
    auto p = producer(queue);
    ASSERT_TRUE(run(p->send(named("before"))));
    constexpr int kEach = 100;
    std::vector<std::string> expected{"before"};
    auto send_all = [&](const std::string& who) {
        for (int i = 0; i < kEach; ++i)
            if (auto r = run(p->send(named(who + "-" + std::to_string(i)))); !r)
                return "send " + who + "-" + std::to_string(i) + ": " + r.error().display();
        return std::string();
    };
    test::ForkedWorkers workers(3, [&](int w) { return send_all("worker" + std::to_string(w)); });
    workers.start();
    EXPECT_EQ(send_all("parent"), "");
    EXPECT_EQ(test::troubles(workers.finish()), "");

    for (const std::string who : {"parent", "worker0", "worker1", "worker2"})
        for (int i = 0; i < kEach; ++i) expected.push_back(who + "-" + std::to_string(i));
    auto stored = payloads("jobs");
    std::sort(stored.begin(), stored.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored, expected);
}

// A consumer made before a fork and used in the child: the child becomes an
// owner of its own, with its own connection and processing list, while the
// parent goes on receiving through the same object. Every message goes to
// one of the two and is settled there.
TEST_F(RedisQueueTest, ConsumerUsedByAForkedChildAndItsParent) {
    auto c = consumer(queue, "shared");
    const std::string parent_owner = redis_consumer_owner(*c);
    constexpr int kEach = 50;
    std::vector<QueueMessage> batch;
    std::vector<std::string> all;
    for (int i = 0; i < 2 * kEach; ++i) {
        batch.push_back(named(std::to_string(i)));
        all.push_back(std::to_string(i));
    }
    ASSERT_TRUE(run(producer(queue)->send_batch(batch)));
    // "<owner> <payload> <payload> ...": kEach messages received and acked.
    auto take = [&]() -> std::string {
        std::string got = redis_consumer_owner(*c);
        for (int n = 0, tries = 0; n < kEach && tries < kEach + 2; ++tries) {
            auto r = run(c->receive());
            if (!r) return "receive: " + r.error().display();
            if (!*r) continue;  // the queue looked empty for a whole wait
            if (auto a = run(c->ack((*r)->id)); !a) return "ack: " + a.error().display();
            got += " " + (*r)->payload;
            ++n;
        }
        return got;
    };
    test::ForkedWorkers child(1, [&](int) { return take(); });
    child.start();
    std::istringstream mine(take());
    auto ends = child.finish();
    ASSERT_EQ(ends[0].trouble, "") << ends[0].report;
    std::istringstream theirs(ends[0].report);

    std::string owner, child_owner;
    mine >> owner;
    theirs >> child_owner;
    EXPECT_EQ(owner, parent_owner);
    EXPECT_NE(child_owner, parent_owner) << "the child went on as the parent's owner";
    std::vector<std::string> got{std::istream_iterator<std::string>(mine), {}};
    const size_t parent_got = got.size();
    got.insert(got.end(), std::istream_iterator<std::string>(theirs), {});
    EXPECT_EQ(parent_got, size_t{kEach}) << ends[0].report;
    std::sort(got.begin(), got.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(got, all);
    EXPECT_EQ(llen("jobs"), 0);
    EXPECT_EQ(llen(processing_key("jobs", parent_owner)), 0);
    EXPECT_EQ(llen(processing_key("jobs", child_owner)), 0);
}

// ---------------------------------------------------------------------------
// A server of its own, stopped, restarted and stalled.

TEST(RedisQueueFaults, ServerStoppedRestartedOrStalled) {
    test::RedisProcess server;
    RedisClientOptions o;
    o.connect_timeout = 500ms;
    o.command_timeout = 500ms;
    auto client = client_for(server.url(), o);
    RedisQueue q{"jobs", client};
    auto p = std::move(*run(q.create_producer()));
    auto c = std::move(*run(q.create_consumer("c")));
    ASSERT_TRUE(run(p->send(named("A"))));

    server.stop();
    for (auto* op : {"send", "receive", "stats", "purge", "producer"}) {
        SCOPED_TRACE(op);
        auto t = Clock::now();
        Result<> r;
        std::string which = op;
        if (which == "send") r = run(p->send(named("B")));
        if (which == "receive") {
            auto x = run(c->receive());
            if (!x) r = fail(x.error());
        }
        if (which == "stats") {
            auto x = run(q.get_stats());
            if (!x) r = fail(x.error());
        }
        if (which == "purge") r = run(q.purge());
        if (which == "producer") {
            auto x = run(q.create_producer());
            if (!x) r = fail(x.error());
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::RedisError);
        EXPECT_TRUE(r.error().display().starts_with("Redis error: "));
        EXPECT_LT(Clock::now() - t, 2s);
    }

    server.start();  // empty again: persistence is off
    ASSERT_TRUE(run(p->send(named("C"))));
    auto r = run(c->receive());
    ASSERT_TRUE(r && *r) << (r ? "none" : r.error().display());
    EXPECT_EQ((*r)->payload, "C");

    // Stalled: the server takes no commands for a while.
    RawRedis admin(server.url());
    admin.cmd({"CLIENT", "PAUSE", "1500", "ALL"});
    auto t = Clock::now();
    auto stalled = run(p->send(named("D")));
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error().kind(), ErrorKind::RedisError);
    EXPECT_LT(Clock::now() - t, 1200ms);
    std::this_thread::sleep_for(1600ms);
    ASSERT_TRUE(run(p->send(named("E"))));
    auto st = run(q.get_stats());
    ASSERT_TRUE(st);
    // D may or may not have been applied once the pause ended; E was.
    EXPECT_GE(st->message_count, 1u);
}

TEST(RedisQueueFaults, BadUrlAndUnreachableServer) {
    auto bad = RedisClient::open("http://nowhere");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ErrorKind::RedisError);
    RedisClientOptions o;
    o.connect_timeout = 300ms;
    RedisQueue q{"jobs", client_for("redis://127.0.0.1:" + std::to_string(test::free_port()), o)};
    auto p = run(q.create_producer());
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().kind(), ErrorKind::RedisError);
    auto c = run(q.create_consumer("x"));
    ASSERT_FALSE(c);
}

}  // namespace
}  // namespace zorv::queue
