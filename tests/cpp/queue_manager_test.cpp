// The queue manager and its connection pool on the three backends, against
// the live Redis and RabbitMQ servers.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <set>
#include <thread>

#include "amqp_server.hpp"
#include "queue/backends/amqp.hpp"
#include "queue/manager.hpp"
#include "queue/module.hpp"
#include "redis_server.hpp"
#include "test_util.hpp"

namespace zorv::queue {
namespace {

// Hands the operation to run_blocking and returns its result, so each test reads results in
// straight-line order.
template <class T>
T run(Async<T> op) { return run_blocking(std::move(op)); }

// Only the backend and connection string are set; every other QueueConfig field keeps its default.
QueueConfig config_for(BackendType type, std::string url) {
    QueueConfig c;
    c.backend_type = type;
    c.connection_string = std::move(url);
    return c;
}

// list_queues gives no order the tests rely on, so name lists are compared after sorting.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class QueueManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);  // hiredis writes to servers the tests stop
        // Records how many AMQP I/O threads are alive before the test; TearDown expects the count
        // to settle back to it, so a test that leaves an AmqpConnection alive fails.
        io_before_ = AmqpConnection::live_threads();
    }
    void TearDown() override { EXPECT_EQ(test::settled_amqp_threads(io_before_), io_before_); }

private:
    int io_before_ = 0;
};

// url is a function so each server URL is computed only when the loop reaches that case; pooled
// says whether the manager for that backend has a connection pool, which the memory backend lacks.
struct BackendCase {
    const char* label;
    BackendType type;
    std::string (*url)();
    bool pooled;
};

const BackendCase kBackends[] = {
    {"memory", BackendType::Memory, [] { return std::string(kDefaultConnectionString); }, false},
    {"redis", BackendType::Redis, [] { return test::test_redis_url(); }, true},
    {"rabbitmq", BackendType::RabbitMQ, [] { return test::test_amqp_url(); }, true},
};

TEST_F(QueueManagerTest, NamedQueuesOnEveryBackend) {
    for (const auto& b : kBackends) {
        SCOPED_TRACE(b.label);
        QueueManager m(config_for(b.type, b.url()));
        EXPECT_EQ(m.connection_pool() != nullptr, b.pooled);
        EXPECT_TRUE(run(m.list_queues()).empty());
        EXPECT_EQ(run(m.get_queue("nothing")), nullptr);
        // Deleting a name that was never created succeeds, as does the repeat delete further down.
        EXPECT_TRUE(run(m.delete_queue("nothing")));

        const std::string a = test::unique_queue_name("mgr-a"), c = test::unique_queue_name("mgr-c");
        auto qa = run(m.create_queue(a));
        ASSERT_TRUE(qa) << qa.error().display();
        auto again = run(m.create_queue(a));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *qa);  // the same queue, nothing new made
        ASSERT_TRUE(run(m.create_queue(c)));
        EXPECT_EQ(sorted(run(m.list_queues())), sorted({a, c}));
        EXPECT_EQ(run(m.get_queue(a)), *qa);
        // After both creations the pool holds exactly one idle connection.
        if (b.pooled) EXPECT_EQ(run(m.connection_pool()->idle_count()), 1u);

        // The queue works on its backend.
        auto p = std::move(*run((*qa)->create_producer()));
        auto con = std::move(*run((*qa)->create_consumer("mgr")));
        QueueMessage msg = QueueMessage::make("through the manager");
        ASSERT_TRUE(run(p->send(msg)));
        auto got = run(con->receive());
        ASSERT_TRUE(got && *got);
        EXPECT_EQ(**got, msg);
        ASSERT_TRUE(run(con->ack(msg.id)));
        // Consumer and producer are dropped before delete_queue, so no client of the queue is
        // still alive when it is removed.
        con.reset();
        p.reset();

        ASSERT_TRUE(run(m.delete_queue(a)));
        ASSERT_TRUE(run(m.delete_queue(c)));
        EXPECT_EQ(run(m.get_queue(a)), nullptr);
        EXPECT_TRUE(run(m.list_queues()).empty());
        ASSERT_TRUE(run(m.delete_queue(a)));
    }
}

// Each case's creation fails, and the manager must be left as if it had never been asked: no
// listed name, no idle pooled connection, and a delete of that name still succeeds.
TEST_F(QueueManagerTest, FailedCreationsInsertNothing) {
    struct Case {
        BackendType type;
        std::string url;
        ErrorKind kind;
        std::string display_prefix;
        // Defaults to "q"; only the reserved-name cases set their own name.
        std::string name = "q";
    };
    const std::string reserved = "Configuration error: Queue name '{}' is reserved: keys under \"zorv:cache:\" and "
                                 "\"zorv:queue:\" belong to zorv";
    // Substitutes the name for "{}" in the message, so "zorv:queue:x" gives "...Queue name
    // 'zorv:queue:x' is reserved...".
    auto reserved_text = [&](const std::string& n) {
        std::string t = reserved;
        return t.replace(t.find("{}"), 2, n);
    };
    const Case cases[] = {
        {BackendType::Kafka, "kafka://localhost", ErrorKind::Config,
         "Configuration error: Kafka support is disabled. Enable the 'kafka' feature to use Kafka backend."},
        {BackendType::RabbitMQ, "amqp://127.0.0.1:1", ErrorKind::Other, "RabbitMQ error: cannot connect to"},
        {BackendType::RabbitMQ, "no url at all", ErrorKind::Other, "RabbitMQ error: invalid AMQP URI"},
        {BackendType::Redis, "redis://127.0.0.1:1", ErrorKind::RedisError, "Redis error: "},
        {BackendType::Redis, "no url at all", ErrorKind::RedisError, "Redis error: "},
        // Names the Redis queue keeps for itself: refused before anything
        // connects, so that no name is registered that delete cannot remove.
        {BackendType::Redis, test::test_redis_url(), ErrorKind::Config, reserved_text("zorv:queue:x"), "zorv:queue:x"},
        {BackendType::Redis, test::test_redis_url(), ErrorKind::Config, reserved_text("zorv:cache:x"), "zorv:cache:x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.name);
        QueueManager m(config_for(c.type, c.url));
        auto q = run(m.create_queue(c.name));
        ASSERT_FALSE(q);
        EXPECT_EQ(q.error().kind(), c.kind);
        EXPECT_TRUE(q.error().display().starts_with(c.display_prefix)) << q.error().display();
        EXPECT_TRUE(run(m.list_queues()).empty());
        // Every backend except Kafka gets a pool even when creation fails.
        EXPECT_EQ(m.connection_pool() != nullptr, c.type != BackendType::Kafka);
        // A failed connect puts nothing into the pool.
        if (m.connection_pool()) EXPECT_EQ(run(m.connection_pool()->idle_count()), 0u);
        EXPECT_TRUE(run(m.delete_queue(c.name)));
    }
}

TEST_F(QueueManagerTest, PoolKeepsAtMostItsLimitAndHandsOutTheLastReturnedFirst) {
    // With a limit of 0 every get is refused with "Connection pool exhausted", and a returned
    // connection is not kept.
    QueueConnectionPool none(BackendType::Memory, "memory://localhost", 0);
    auto refused = run(none.get_connection());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Connection pool exhausted");
    run(none.return_connection(std::make_shared<PooledConnection>()));
    EXPECT_EQ(run(none.idle_count()), 0u);

    QueueConnectionPool pool(BackendType::Memory, "memory://localhost", 10);
    std::vector<ConnectionHandle> made;
    // Eleven gets from a pool limited to 10 all succeed: the limit caps idle connections kept, not
    // connections handed out. On the memory backend each one is a PlaceholderConnection.
    for (int i = 0; i < 11; ++i) {
        auto c = run(pool.get_connection());
        ASSERT_TRUE(c);
        EXPECT_TRUE(std::holds_alternative<PlaceholderConnection>(**c));
        made.push_back(*c);
    }
    // Returned in order made[0] to made[10]: the pool is full after made[9], so made[10] is not
    // kept and the count stops at 10. The next two gets yield made[9] and then made[8], last
    // returned first.
    for (auto& c : made) run(pool.return_connection(c));
    EXPECT_EQ(run(pool.idle_count()), 10u);
    EXPECT_EQ(*run(pool.get_connection()), made[9]);
    EXPECT_EQ(*run(pool.get_connection()), made[8]);

    QueueConnectionPool kafka(BackendType::Kafka, "", 10);
    // A Kafka pool cannot build a connection and fails with a Config error.
    EXPECT_EQ(run(kafka.get_connection()).error().kind(), ErrorKind::Config);
}

TEST_F(QueueManagerTest, BrokerPoolsConnectAndReuse) {
    {
        QueueConnectionPool redis(BackendType::Redis, test::test_redis_url(), 10);
        auto c = run(redis.get_connection());
        ASSERT_TRUE(c) << c.error().display();
        EXPECT_TRUE(std::holds_alternative<std::shared_ptr<RedisConnection>>(**c));
        run(redis.return_connection(*c));
        // The returned connection comes back as the same handle, so the broker connection is
        // reused rather than reopened.
        EXPECT_EQ(*run(redis.get_connection()), *c);
    }
    {
        QueueConnectionPool amqp(BackendType::RabbitMQ, test::test_amqp_url(), 10);
        auto c = run(amqp.get_connection());
        ASSERT_TRUE(c) << c.error().display();
        ASSERT_TRUE(std::holds_alternative<std::shared_ptr<AmqpConnection>>(**c));
        // Opening a channel shows the pooled connection is live, not just constructed.
        EXPECT_TRUE(run(std::get<std::shared_ptr<AmqpConnection>>(**c)->open_channel()));
        run(amqp.return_connection(*c));
        EXPECT_EQ(*run(amqp.get_connection()), *c);
    }
    // Nothing is kept of a failed attempt.
    QueueConnectionPool unreachable(BackendType::RabbitMQ, "amqp://127.0.0.1:1", 10);
    auto r = run(unreachable.get_connection());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("RabbitMQ error: cannot connect to 127.0.0.1:1")) << r.error().display();
    // The failed attempt leaves no idle connection behind.
    EXPECT_EQ(run(unreachable.idle_count()), 0u);
}

TEST_F(QueueManagerTest, FailedBackendDeleteKeepsTheQueueRegistered) {
    // A server of the test's own, so it can be stopped and restarted without touching the shared
    // one.
    test::RedisProcess server;
    QueueManager m(config_for(BackendType::Redis, server.url()));
    ASSERT_TRUE(run(m.create_queue("kept")));
    server.stop();
    // With the server down, the backend delete fails with a RedisError, and the manager keeps
    // "kept" both listed and retrievable.
    auto r = run(m.delete_queue("kept"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::RedisError);
    EXPECT_EQ(run(m.list_queues()), std::vector<std::string>{"kept"});
    ASSERT_NE(run(m.get_queue("kept")), nullptr);

    // Once the server is back, the same delete succeeds, so keeping the registration is what lets
    // a failed delete be retried.
    server.start();
    ASSERT_TRUE(run(m.delete_queue("kept")));
    EXPECT_TRUE(run(m.list_queues()).empty());
}

TEST_F(QueueManagerTest, AmqpQueueWhoseChannelClosedCanStillBeDeleted) {
    QueueManager m(config_for(BackendType::RabbitMQ, test::test_amqp_url()));
    const std::string name = test::unique_queue_name("mgr-closed");
    auto q = run(m.create_queue(name));
    ASSERT_TRUE(q);
    // A second queue object on the same broker queue puts a message in, and
    // a passive declare of a missing queue makes the broker close the first
    // object's channel.
    auto other = run(RabbitMQQueue::make(name, test::test_amqp_url()));
    ASSERT_TRUE(other);
    ASSERT_TRUE(run(std::move(*run((*other)->create_producer()))->send(QueueMessage::make("x"))));
    // The manager built from a RabbitMQ config holds a RabbitMQQueue, which this cast relies on to
    // reach its connection.
    auto* rabbit = static_cast<RabbitMQQueue*>(q->get());
    // The passive declare fails, and the connection then reports itself unusable.
    ASSERT_FALSE(run(rabbit->connection()->declare_passive(name + "-missing")));
    ASSERT_FALSE(rabbit->connection()->usable());

    // Deletion still succeeds although that queue's own connection is no longer usable.
    ASSERT_TRUE(run(m.delete_queue(name)));
    EXPECT_TRUE(run(m.list_queues()).empty());
    // The broker queue is gone with its message.
    auto stats = run((*other)->get_stats());
    ASSERT_FALSE(stats);
    // The second object's stats request fails with "404" in its text.
    EXPECT_NE(stats.error().display().find("404"), std::string::npos) << stats.error().display();
}

// Eight threads each create the same hundred names concurrently on every backend; every name must
// end up registered once and map to one shared handle.
TEST_F(QueueManagerTest, HundredQueuesFromEightThreads) {
    for (const auto& b : kBackends) {
        SCOPED_TRACE(b.label);
        QueueManager m(config_for(b.type, b.url()));
        const std::string prefix = test::unique_queue_name("hundred");
        constexpr int kNames = 100, kThreads = 8;
        std::vector<std::vector<QueueHandle>> seen(kThreads, std::vector<QueueHandle>(kNames));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                asio::io_context ctx;
                // Each thread asks for every name, starting at a different one.
                for (int i = 0; i < kNames; ++i) {
                    // Thread t starts at name 13·t: thread 0 at 0, thread 1 at 13, thread 7 at 91
                    // wrapping past 99. The threads therefore contend on different names at the
                    // same moment and meet on each name at different times.
                    int n = (i + t * 13) % kNames;
                    auto q = run_blocking(ctx, m.create_queue(prefix + std::to_string(n)));
                    // A run leaves the io_context stopped, and asio requires restart before it can
                    // run the next operation.
                    ctx.restart();
                    // A failed creation leaves the slot null, which the check on seen[0] catches
                    // for thread 0 and the equality checks catch for the others.
                    if (q) seen[t][n] = *q;
                }
            });
        }
        for (auto& th : threads) th.join();
        auto names = run(m.list_queues());
        EXPECT_EQ(names.size(), 100u);
        // One hundred entries and one hundred distinct names, so racing creations registered no
        // duplicates.
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 100u);
        for (int n = 0; n < kNames; ++n) {
            ASSERT_NE(seen[0][n], nullptr);
            // Every thread received the very handle thread 0 got for that name, not an equal copy
            // made separately.
            for (int t = 1; t < kThreads; ++t) EXPECT_EQ(seen[t][n], seen[0][n]) << prefix << n;
        }
        for (const auto& n : names) ASSERT_TRUE(run(m.delete_queue(n)));
    }
}

TEST_F(QueueManagerTest, ModuleBuildsAnInProcessManager) {
    auto module = run(QueueModule::make(QueueModule::module_config()));
    ASSERT_TRUE(module);
    const auto& m = *module->manager();
    EXPECT_EQ(m.config().backend_type, BackendType::Memory);
    EXPECT_EQ(m.config().connection_string, kDefaultConnectionString);
    EXPECT_EQ(m.config().producer_timeout_ms, 30000u);
    EXPECT_EQ(m.config().consumer_timeout_ms, 30000u);
    EXPECT_FALSE(m.config().dead_letter_config.has_value());
    // The module's manager uses the memory backend, which has no pool.
    EXPECT_EQ(m.connection_pool(), nullptr);
    // create_queue_impl yields the queue's name, and afterwards get_queue_impl finds that name but
    // no other.
    auto name = run(module->manager()->create_queue_impl("n"));
    ASSERT_TRUE(name);
    EXPECT_EQ(*name, "n");
    EXPECT_TRUE(run(module->manager()->get_queue_impl("n")));
    EXPECT_FALSE(run(module->manager()->get_queue_impl("other")));
}

}  // namespace
}  // namespace zorv::queue
