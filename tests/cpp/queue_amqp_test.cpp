// The AMQP queue against a live RabbitMQ broker: what reaches the broker,
// settling deliveries, consumers that share or drop work, a client we did
// not write on the other end, and a broker that goes away.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <functional>
#include <set>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "amqp_server.hpp"
#include "core/interrupt.hpp"
#include "queue/backends/amqp.hpp"
#include "test_util.hpp"

namespace zorv::queue {
namespace {

using namespace std::chrono_literals;

// Each call on a runtime of its own, as the Python classes run them. A
// receive waits without limit: a lost delivery would hang the test, so a
// call still running after `limit` is stopped, and the test fails naming it.
thread_local std::chrono::steady_clock::time_point t_deadline = std::chrono::steady_clock::time_point::max();

bool past_deadline() noexcept { return std::chrono::steady_clock::now() > t_deadline; }

template <class T>
T run(Async<T> op, std::chrono::seconds limit = 60s) {
    t_deadline = std::chrono::steady_clock::now() + limit;
    auto out = run_interruptible(std::move(op));
    t_deadline = std::chrono::steady_clock::time_point::max();
    if (!out) {
        interrupt::take();
        throw std::runtime_error("an AMQP call did not finish within " + std::to_string(limit.count()) + " s");
    }
    return std::move(*out);
}

QueueMessage named(const std::string& text) {
    QueueMessage m = QueueMessage::make(text);
    m.id = "id-" + text;
    return m;
}

std::string with_params(const std::string& url, const std::string& params) {
    return url + (url.find('?') == std::string::npos ? "?" : "&") + params;
}

// Runs a Python snippet with pika against `url`; returns what it prints.
std::string pika(const std::string& url, const std::string& queue, const std::string& code) {
    std::string cmd = std::string(ZORV_TEST_PYTHON) + " -W ignore -c '" + code + "' '" + url + "' '" + queue + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 512> buf;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    EXPECT_EQ(::pclose(p), 0) << out;
    return out;
}

// What a forked child did: whether it ended within its time limit, how, and
// the lines it wrote on the way.
struct ChildEnd {
    bool finished = false;
    int status = 0;
    std::string report;
};

// Runs `body` in a forked child, which exits 0 after it, and waits at most
// `limit` for it: a child that hangs is killed, and its report ends with the
// last line it wrote before.
ChildEnd in_child(std::chrono::seconds limit, const std::function<void(int report_fd)>& body) {
    ChildEnd end;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return end;
    pid_t pid = ::fork();
    if (pid < 0) return end;
    if (pid == 0) {
        ::close(fds[0]);
        ::alarm(static_cast<unsigned>(limit.count()) + 5);  // should the parent be gone
        try {
            body(fds[1]);
        } catch (...) {
            ::_exit(1);  // never back into the test runner
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto left_ms = [&] {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<int64_t>(0, left.count()));
    };
    for (;;) {
        pollfd pfd{fds[0], POLLIN, 0};
        int n = ::poll(&pfd, 1, left_ms());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buf[512];
        ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got <= 0) break;  // the child closed its end: it is exiting
        end.report.append(buf, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    for (;;) {
        if (::waitpid(pid, &end.status, WNOHANG) == pid) {
            end.finished = true;
            break;
        }
        if (left_ms() == 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &end.status, 0);
            break;
        }
        ::usleep(10'000);
    }
    return end;
}

void say(int fd, const std::string& line) {
    std::string l = line + "\n";
    (void)!::write(fd, l.data(), l.size());
}

template <class T>
Result<> outcome(Result<T> r) {
    if (r) return {};
    return fail(std::move(r.error()));
}

class AmqpQueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        interrupt::set_check(past_deadline);
        threads_before_ = testing::thread_count();
        io_before_ = AmqpConnection::live_threads();
    }
    void TearDown() override {
        interrupt::set_check(nullptr);
        // Every connection made by the test is gone with its I/O thread.
        EXPECT_EQ(test::settled_amqp_threads(io_before_), io_before_);
        EXPECT_EQ(testing::settled_thread_count(threads_before_), threads_before_);
    }

    static std::shared_ptr<RabbitMQQueue> open(const std::string& name, const std::string& url = test::test_amqp_url()) {
        auto q = run(RabbitMQQueue::make(name, url));
        if (!q) throw std::runtime_error(q.error().display());
        return *q;
    }
    static std::unique_ptr<QueueProducer> producer(Queue& q) { return std::move(*run(q.create_producer())); }
    static std::unique_ptr<QueueConsumer> consumer(Queue& q, const std::string& id) {
        auto c = run(q.create_consumer(id));
        if (!c) throw std::runtime_error(c.error().display());
        return std::move(*c);
    }
    static QueueMessage take(QueueConsumer& c, std::chrono::seconds limit = 60s) {
        auto m = run(c.receive(), limit);
        if (!m) throw std::runtime_error(m.error().display());
        if (!*m) throw std::runtime_error("no message");
        return std::move(**m);
    }
    static uint64_t ready(Queue& q) { return run(q.get_stats())->message_count; }

    std::string name = test::unique_queue_name("amqp");

private:
    size_t threads_before_ = 0;
    int io_before_ = 0;
};

TEST_F(AmqpQueueTest, ConnectFailuresAreClearErrors) {
    struct Case {
        std::string url;
        std::string contains;
    };
    const Case cases[] = {
        {"amqp://127.0.0.1:1", "cannot connect to 127.0.0.1:1"},
        {"not a uri", "invalid AMQP URI"},
        {"http://127.0.0.1:5672", "the scheme must be amqp"},
        {"amqps://127.0.0.1", "not supported"},
        {with_params(test::test_amqp_url(), "heartbeat=x"), "bad value for heartbeat"},
        {with_params(test::test_amqp_url(), "colour=red"), "unknown parameter colour"},
    };
    for (const auto& c : cases) {
        auto q = run(RabbitMQQueue::make(name, c.url));
        ASSERT_FALSE(q) << c.url;
        EXPECT_EQ(q.error().kind(), ErrorKind::Other);
        EXPECT_TRUE(q.error().display().starts_with("RabbitMQ error: ")) << q.error().display();
        EXPECT_NE(q.error().display().find(c.contains), std::string::npos) << q.error().display();
    }
    // Refused by the broker, not the client.
    std::string url = test::test_amqp_url();
    auto at = url.find("guest:guest");
    auto bad_login = run(RabbitMQQueue::make(name, url.replace(at, 11, "guest:wrong")));
    ASSERT_FALSE(bad_login);
    EXPECT_TRUE(bad_login.error().display().starts_with("RabbitMQ error: login failed")) << bad_login.error().display();
}

TEST_F(AmqpQueueTest, NamesTheProtocolCannotCarryAreRefusedWithoutLosingTheConnection) {
    struct Case {
        std::string name;
        std::string text;
    };
    const Case cases[] = {
        {"", "RabbitMQ error: queue name must not be empty"},
        {std::string(256, 'n'), "RabbitMQ error: queue name is 256 bytes long; at most 255 are allowed"},
        {"amq.reserved", "RabbitMQ error: server channel error 403"},
    };
    for (const auto& c : cases) {
        auto q = run(RabbitMQQueue::make(c.name, test::test_amqp_url()));
        ASSERT_FALSE(q);
        EXPECT_TRUE(q.error().display().starts_with(c.text)) << q.error().display();
    }
    auto q = open(name);
    auto long_tag = run(q->create_consumer(std::string(300, 't')));
    ASSERT_FALSE(long_tag);
    EXPECT_EQ(long_tag.error().display(), "RabbitMQ error: consumer tag is 300 bytes long; at most 255 are allowed");
    EXPECT_TRUE(q->connection()->usable());
    ASSERT_TRUE(run(q->del()));
}

TEST_F(AmqpQueueTest, SendReceiveAckKeepsEveryField) {
    auto q = open(name);
    auto p = producer(*q);
    QueueMessage m = named("first");
    m.payload = std::string("\x00\xff\x01", 3);
    m.headers = {{"k", "v"}, {"ключ", "значение"}};
    m.retry_count = 2;
    ASSERT_TRUE(run(p->send(m)));
    ASSERT_TRUE(run(p->send_batch({})));
    EXPECT_EQ(ready(*q), 1u);

    auto c = consumer(*q, "c1");
    EXPECT_EQ(take(*c), m);
    EXPECT_EQ(run(q->get_stats())->consumer_count, 1u);
    ASSERT_TRUE(run(c->ack(m.id)));
    // Unknown ids, twice-acked ids: nothing goes to the broker (which would
    // close the channel for an unknown delivery tag).
    ASSERT_TRUE(run(c->ack(m.id)));
    ASSERT_TRUE(run(c->nack("never-seen")));
    ASSERT_TRUE(run(p->send(named("second"))));
    EXPECT_EQ(take(*c).id, "id-second");
    ASSERT_TRUE(run(c->ack("id-second")));
    c.reset();
    EXPECT_EQ(ready(*q), 0u);
    ASSERT_TRUE(run(q->del()));
}

TEST_F(AmqpQueueTest, NackRedeliversTheSameMessage) {
    auto q = open(name);
    auto p = producer(*q);
    ASSERT_TRUE(run(p->send_batch({named("a"), named("b"), named("c")})));
    auto c = consumer(*q, "c");
    QueueMessage a = take(*c);
    EXPECT_EQ(a.id, "id-a");
    ASSERT_TRUE(run(c->nack(a.id)));
    std::vector<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        QueueMessage m = take(*c);
        if (m.id == "id-a") EXPECT_EQ(m, a);  // body unchanged, retry count too
        seen.push_back(m.id);
        ASSERT_TRUE(run(c->ack(m.id)));
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"id-a", "id-b", "id-c"}));
    ASSERT_TRUE(run(q->del()));
}

TEST_F(AmqpQueueTest, ReceiveWaitsForAPublishAndPauseHoldsMessagesBack) {
    auto q = open(name);
    auto c = consumer(*q, "waiter");
    std::jthread later([&] {
        std::this_thread::sleep_for(100ms);
        try {
            auto other = open(name);  // a second connection to the same broker queue
            ASSERT_TRUE(run(producer(*other)->send(named("late"))));
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    });
    EXPECT_EQ(take(*c).id, "id-late");
    later.join();
    ASSERT_TRUE(run(c->ack("id-late")));

    ASSERT_TRUE(run(c->pause()));
    ASSERT_TRUE(run(producer(*q)->send_batch({named("1"), named("2"), named("3")})));
    auto none = run(c->receive_multi(3));
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, std::vector<std::optional<QueueMessage>>(3));
    ASSERT_TRUE(run(c->resume()));
    for (std::string id : {"id-1", "id-2", "id-3"}) {
        EXPECT_EQ(take(*c).id, id);
        ASSERT_TRUE(run(c->ack(id)));
    }
    ASSERT_TRUE(run(q->del()));
}

// A receive interrupted while it waits leaves no waiter behind to take the
// next delivery: the message goes to the next receive, or back to the queue
// with the consumer.
TEST_F(AmqpQueueTest, AnInterruptedReceiveLosesNoMessage) {
    struct Case {
        const char* what;
        bool drop_consumer;
    };
    const Case cases[] = {
        {"the next receive gets it", false},
        {"the next consumer gets it once this one is dropped", true},
    };
    auto q = open(name);
    auto p = producer(*q);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto consumer_ = consumer(*q, std::string("c-") + (c.drop_consumer ? "dropped" : "kept"));
        interrupt::set_check([]() noexcept { return true; });
        auto r = run_interruptible(consumer_->receive());
        interrupt::set_check(past_deadline);
        EXPECT_TRUE(interrupt::take());
        ASSERT_FALSE(r) << "the receive was not interrupted";
        const std::string id = std::string("id-after ") + c.what;
        ASSERT_TRUE(run(p->send(named(std::string("after ") + c.what))));
        // Once the broker counts it as delivered, it reached this client: the
        // delivery comes before the reply on the connection.
        for (int i = 0; i < 1000 && ready(*q) > 0; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(ready(*q), 0u) << "the broker never delivered the message";
        if (c.drop_consumer) {
            consumer_.reset();
            consumer_ = consumer(*q, "c-next");
        }
        EXPECT_EQ(take(*consumer_, 15s).id, id);
        ASSERT_TRUE(run(consumer_->ack(id)));
    }
    ASSERT_TRUE(run(q->del()));
}

TEST_F(AmqpQueueTest, DeliveriesArrivingDuringOtherRequestsAreKept) {
    auto q = open(name);
    std::vector<QueueMessage> batch;
    for (int i = 0; i < 200; ++i) batch.push_back(named(std::to_string(i)));
    ASSERT_TRUE(run(producer(*q)->send_batch(batch)));
    auto c = consumer(*q, "busy");
    // The broker pushes deliveries while each of these waits for its reply.
    for (int i = 0; i < 200; ++i) {
        EXPECT_EQ(take(*c).id, "id-" + std::to_string(i));
        ASSERT_TRUE(run(q->get_stats()));
        ASSERT_TRUE(run(c->ack("id-" + std::to_string(i))));
        if (i % 50 == 0) ASSERT_TRUE(run(producer(*q)->send_batch({})));
    }
    EXPECT_EQ(ready(*q), 0u);
    ASSERT_TRUE(run(q->del()));
}

TEST_F(AmqpQueueTest, PrefetchBoundsWhatTheClientHolds) {
    auto q = open(name, with_params(test::test_amqp_url(), "prefetch=5"));
    std::vector<QueueMessage> batch;
    for (int i = 0; i < 20; ++i) batch.push_back(named(std::to_string(i)));
    ASSERT_TRUE(run(producer(*q)->send_batch(batch)));
    auto c = consumer(*q, "slow");
    take(*c);
    // Five unacknowledged deliveries at most: the broker keeps the rest.
    uint64_t left = 20;
    for (int i = 0; i < 100 && left > 15; ++i) {
        std::this_thread::sleep_for(10ms);
        left = ready(*q);
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ready(*q), 15u);
    ASSERT_TRUE(run(q->del()));
}

TEST_F(AmqpQueueTest, UndecodableDeliveryIsRejectedNotRequeued) {
    auto q = open(name);
    auto p = producer(*q);
    // Straight through the client: bodies no producer of ours would write.
    ASSERT_TRUE(run(q->connection()->publish(name, {"not json", "{\"id\":1}"})));
    ASSERT_TRUE(run(p->send(named("good"))));
    auto c = consumer(*q, "c");
    for (int i = 0; i < 2; ++i) {
        auto bad = run(c->receive());
        ASSERT_FALSE(bad);
        EXPECT_EQ(bad.error().kind(), ErrorKind::Serde);
    }
    EXPECT_EQ(take(*c).id, "id-good");
    ASSERT_TRUE(run(c->ack("id-good")));
    c.reset();
    // Nothing left unacknowledged came back on closing the subscription.
    EXPECT_EQ(ready(*q), 0u);
    ASSERT_TRUE(run(q->del()));
}

TEST_F(AmqpQueueTest, TwoConsumersShareTheWork) {
    auto q = open(name, with_params(test::test_amqp_url(), "prefetch=2"));
    std::vector<QueueMessage> batch;
    for (int i = 0; i < 20; ++i) batch.push_back(named(std::to_string(i)));
    ASSERT_TRUE(run(producer(*q)->send_batch(batch)));
    auto c1 = consumer(*q, "one");
    auto c2 = consumer(*q, "two");
    std::set<std::string> ids;
    int by_one = 0, by_two = 0;
    for (int i = 0; i < 10; ++i) {
        for (auto* c : {c1.get(), c2.get()}) {
            QueueMessage m = take(*c);
            EXPECT_TRUE(ids.insert(m.id).second) << m.id << " delivered twice";
            ++(c == c1.get() ? by_one : by_two);
            ASSERT_TRUE(run(c->ack(m.id)));
        }
    }
    EXPECT_EQ(ids.size(), 20u);
    EXPECT_EQ(by_one, 10);
    EXPECT_EQ(by_two, 10);
    ASSERT_TRUE(run(q->del()));
}

TEST_F(AmqpQueueTest, DroppedConsumerHandsEverythingBack) {
    auto q = open(name, with_params(test::test_amqp_url(), "prefetch=5"));
    std::vector<QueueMessage> batch;
    for (int i = 0; i < 8; ++i) batch.push_back(named(std::to_string(i)));
    ASSERT_TRUE(run(producer(*q)->send_batch(batch)));
    {
        auto c = consumer(*q, "leaver");
        take(*c);  // handed out, never settled
        take(*c);
        // Others wait in the client, up to the prefetch limit.
    }
    auto c = consumer(*q, "stayer");
    std::set<std::string> ids;
    for (int i = 0; i < 8; ++i) {
        QueueMessage m = take(*c);
        ids.insert(m.id);
        ASSERT_TRUE(run(c->ack(m.id)));
    }
    EXPECT_EQ(ids.size(), 8u);
    ASSERT_TRUE(run(q->del()));
}

TEST_F(AmqpQueueTest, DuplicateConsumerTagFailsWithoutLosingTheConnection) {
    auto q = open(name);
    auto first = consumer(*q, "same");
    auto second = run(q->create_consumer("same"));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().display(), "RabbitMQ error: consumer tag 'same' is already in use on this channel");
    // The first consumer and the connection carry on.
    ASSERT_TRUE(run(producer(*q)->send(named("x"))));
    EXPECT_EQ(take(*first).id, "id-x");
    ASSERT_TRUE(run(first->ack("id-x")));
    // Tags the broker makes up never clash.
    auto anon1 = consumer(*q, "");
    auto anon2 = consumer(*q, "");
    ASSERT_TRUE(run(q->del()));
}

TEST_F(AmqpQueueTest, StatsPurgeAndDelete) {
    auto q = open(name);
    auto p = producer(*q);
    ASSERT_TRUE(run(p->send_batch({named("1"), named("2"), named("3")})));
    auto stats = run(q->get_stats());
    ASSERT_TRUE(stats);
    QueueStats want;
    want.queue_name = name;
    want.message_count = 3;
    EXPECT_EQ(*stats, want);
    ASSERT_TRUE(run(q->purge()));
    EXPECT_EQ(ready(*q), 0u);

    // Same name, own connection: the same broker queue.
    auto again = open(name);
    ASSERT_TRUE(run(producer(*again)->send(named("4"))));
    EXPECT_EQ(ready(*q), 1u);

    ASSERT_TRUE(run(q->del()));
    // The broker drops a publish to a missing queue and still confirms it.
    ASSERT_TRUE(run(p->send(named("5"))));
    auto gone = run(q->get_stats());
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().display().starts_with("RabbitMQ error: server channel error 404")) << gone.error().display();
    // The broker closed the channel: later operations say so.
    auto after = run(p->send(named("6")));
    ASSERT_FALSE(after);
    EXPECT_TRUE(after.error().display().starts_with("RabbitMQ error: channel closed: ")) << after.error().display();
    EXPECT_FALSE(q->connection()->usable());
}

TEST_F(AmqpQueueTest, DeclaringAQueueOfOtherPropertiesIsRefused) {
    // A transient queue of that name, made by another client.
    pika(test::test_amqp_url(), name, R"(
import sys, pika
conn = pika.BlockingConnection(pika.URLParameters(sys.argv[1]))
conn.channel().queue_declare(sys.argv[2], durable=False)
conn.close()
)");
    auto q = run(RabbitMQQueue::make(name, test::test_amqp_url()));
    ASSERT_FALSE(q);
    EXPECT_TRUE(q.error().display().starts_with("RabbitMQ error: server channel error 406")) << q.error().display();
    pika(test::test_amqp_url(), name, R"(
import sys, pika
conn = pika.BlockingConnection(pika.URLParameters(sys.argv[1]))
conn.channel().queue_delete(sys.argv[2])
conn.close()
)");
}

TEST_F(AmqpQueueTest, PikaReadsWhatWeSendAndWeReadWhatPikaSends) {
    auto q = open(name);
    QueueMessage m = named("from zorv");
    m.headers = {{"h", "1"}};
    ASSERT_TRUE(run(producer(*q)->send(m)));

    const std::string read = R"(
import sys, pika
conn = pika.BlockingConnection(pika.URLParameters(sys.argv[1]))
ch = conn.channel()
method, props, body = ch.basic_get(sys.argv[2], auto_ack=True)
print(props.delivery_mode)
sys.stdout.write(body.decode())
conn.close()
)";
    std::string out = pika(test::test_amqp_url(), name, read);
    EXPECT_EQ(out, "2\n" + to_json(m));

    QueueMessage back = named("from pika");
    const std::string write = R"(
import sys, pika
conn = pika.BlockingConnection(pika.URLParameters(sys.argv[1]))
ch = conn.channel()
ch.basic_publish("", sys.argv[2], sys.argv[3].encode())
conn.close()
)";
    std::string cmd = std::string(ZORV_TEST_PYTHON) + " -W ignore -c '" + write + "' '" + test::test_amqp_url() + "' '" + name +
                      "' '" + to_json(back) + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto c = consumer(*q, "c");
    EXPECT_EQ(take(*c), back);
    ASSERT_TRUE(run(c->ack(back.id)));
    ASSERT_TRUE(run(q->del()));
}

TEST_F(AmqpQueueTest, HeartbeatsKeepAnIdleConnection) {
    auto q = open(name, with_params(test::test_amqp_url(), "heartbeat=1"));
    auto c = consumer(*q, "idle");
    // The broker closes a connection that misses two heartbeats.
    std::this_thread::sleep_for(3s);
    ASSERT_TRUE(q->connection()->usable());
    ASSERT_TRUE(run(producer(*q)->send(named("still here"))));
    EXPECT_EQ(take(*c).id, "id-still here");
    ASSERT_TRUE(run(c->ack("id-still here")));
    ASSERT_TRUE(run(q->del()));
}

// A connection made before fork() stays the parent's: its I/O thread is not
// in the child. Whatever the child asks of it fails at once; the child can
// connect on its own, and drops what it inherited without a word to the
// broker, so that the parent carries on as if nothing happened.
TEST_F(AmqpQueueTest, AForkedChildCannotUseTheParentsConnectionButCanOpenItsOwn) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer refuses new threads in the child of a multi-threaded fork";
#endif
    // Outlives the queue objects: a receive of the parent's waits on it.
    asio::io_context waiting_ctx(1);
    std::optional<Result<std::optional<QueueMessage>>> waited;

    auto q = open(name);
    auto p = producer(*q);
    auto c = consumer(*q, "parent");
    ASSERT_TRUE(run(p->send(named("before"))));
    EXPECT_EQ(take(*c).id, "id-before");  // unsettled across the fork
    // Waiting for a delivery when the fork comes: in the child the
    // consumer's turn stays taken by a receive that never ends there.
    asio::co_spawn(waiting_ctx, c->receive(), [&](std::exception_ptr e, Result<std::optional<QueueMessage>> r) {
        if (!e) waited = std::move(r);
    });
    while (waiting_ctx.poll() > 0) {
    }
    ASSERT_FALSE(waited);

    const std::string inherited = "connection opened before fork(): it belongs to the parent process; "
                                  "open a new one in this process";
    ChildEnd child = in_child(30s, [&](int out) {
        struct Op {
            const char* what;
            std::function<Result<>()> call;
            std::string text;
        };
        const Op ops[] = {
            {"send", [&] { return run(p->send(named("inherited"))); }, "RabbitMQ error: " + inherited},
            {"send_batch", [&] { return run(p->send_batch({named("a"), named("b")})); }, "RabbitMQ error: " + inherited},
            {"receive", [&] { return outcome(run(c->receive())); }, "Consumer error: " + inherited},
            {"ack", [&] { return run(c->ack("id-before")); }, "Failed to ack message: " + inherited},
            {"nack", [&] { return run(c->nack("id-before")); }, "Failed to nack message: " + inherited},
            {"create_consumer", [&] { return outcome(run(q->create_consumer("child"))); }, "RabbitMQ error: " + inherited},
            {"get_stats", [&] { return outcome(run(q->get_stats())); }, "RabbitMQ error: " + inherited},
            {"purge", [&] { return run(q->purge()); }, "RabbitMQ error: " + inherited},
            {"delete", [&] { return run(q->del()); }, "RabbitMQ error: " + inherited},
        };
        for (const auto& op : ops) {
            say(out, std::string("> ") + op.what);
            Result<> r = op.call();
            if (r) say(out, std::string("FAIL: ") + op.what + " succeeded");
            else if (r.error().kind() != ErrorKind::Other || r.error().display() != op.text)
                say(out, std::string("FAIL: ") + op.what + ": " + r.error().display());
        }
        if (q->connection()->usable()) say(out, "FAIL: the inherited connection says it is usable");

        say(out, "> a connection of its own");
        try {
            auto own = open(name);
            if (auto r = run(producer(*own)->send(named("from the child"))); !r)
                say(out, "FAIL: send over its own connection: " + r.error().display());
        } catch (const std::exception& e) {
            say(out, std::string("FAIL: ") + e.what());
        }

        say(out, "> dropping what it inherited");
        c.reset();
        p.reset();
        q.reset();
        say(out, "> done");
    });
    // Whatever became of the child, the parent's waiting receive ends: with
    // what the child sent over its own connection, which came first.
    ASSERT_TRUE(run(p->send(named("after"))));
    waiting_ctx.restart();
    waiting_ctx.run_for(60s);
    if (!waited) {
        std::fprintf(stderr, "the parent's waiting receive got nothing within 60 s\n");
        std::abort();  // its frame would outlive the consumer
    }
    EXPECT_TRUE(child.finished) << "the child did not finish within 30 s; it wrote:\n" << child.report;
    EXPECT_TRUE(WIFEXITED(child.status) && WEXITSTATUS(child.status) == 0) << child.status << "\n" << child.report;
    EXPECT_EQ(child.report.find("FAIL"), std::string::npos) << child.report;
    EXPECT_TRUE(child.report.ends_with("> done\n")) << child.report;
    ASSERT_TRUE(*waited) << waited->error().display();
    ASSERT_TRUE(**waited);
    ASSERT_EQ((**waited)->id, "id-from the child");
    // Nothing of the parent's was closed, cancelled or settled by the child.
    EXPECT_EQ(take(*c).id, "id-after");
    ASSERT_TRUE(q->connection()->usable());
    for (std::string id : {"id-before", "id-from the child", "id-after"}) ASSERT_TRUE(run(c->ack(id))) << id;
    auto stats = run(q->get_stats());
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->message_count, 0u);
    EXPECT_EQ(stats->consumer_count, 1u);
    ASSERT_TRUE(run(q->del()));
}

// A broker of the test's own, which goes away and comes back.
TEST_F(AmqpQueueTest, BrokerGoingAwayGivesErrorsAndANewQueueWorksAfterwards) {
    test::RabbitProcess broker;
    auto q = open(name, broker.url());
    auto p = producer(*q);
    auto c = consumer(*q, "c");
    ASSERT_TRUE(run(p->send(named("before"))));
    EXPECT_EQ(take(*c).id, "id-before");

    // A receive waiting when the broker goes is woken with an error.
    Result<std::optional<QueueMessage>> waiting = std::optional<QueueMessage>{};
    // Joined however the test leaves: a broker that will not stop fails the
    // test, and the receive ends by its deadline.
    std::jthread waiter([&] {
        try {
            waiting = run(c->receive());
        } catch (const std::exception& e) {
            waiting = fail(Error::other(e.what()));
        }
    });
    std::this_thread::sleep_for(100ms);
    broker.stop_app();
    waiter.join();
    ASSERT_FALSE(waiting);
    EXPECT_TRUE(waiting.error().display().starts_with("Consumer error: connection lost: ")) << waiting.error().display();

    struct Op {
        const char* what;
        Result<> result;
        const char* text;
    };
    Op ops[] = {
        {"send", run(p->send(named("after"))), "RabbitMQ error: connection lost: "},
        {"ack", run(c->ack("id-before")), "Failed to ack message: connection lost: "},
        {"purge", run(q->purge()), "RabbitMQ error: connection lost: "},
        // Tried again over a new connection, which the broker refuses too.
        {"delete", run(q->del()), "RabbitMQ error: cannot connect to "},
    };
    for (auto& op : ops) {
        ASSERT_FALSE(op.result) << op.what;
        EXPECT_TRUE(op.result.error().display().starts_with(op.text)) << op.what << ": " << op.result.error().display();
    }
    EXPECT_FALSE(run(q->create_consumer("c2")));
    auto refused = run(RabbitMQQueue::make(name, broker.url()));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("RabbitMQ error: cannot connect to"));

    broker.start_app();
    auto fresh = open(name, broker.url());
    // The durable queue kept the message that was never acked.
    auto c2 = consumer(*fresh, "c");
    EXPECT_EQ(take(*c2).id, "id-before");
    ASSERT_TRUE(run(c2->ack("id-before")));
    c.reset();
    p.reset();
    q.reset();
}

}  // namespace
}  // namespace zorv::queue
