// The in-process queue: the life of a message through a table of steps, the
// persistence file, and concurrent producers and consumers.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/async.hpp"
#include "core/facade.hpp"
#include "queue/backends/memory.hpp"
#include "fault_injection.hpp"
#include "test_util.hpp"

namespace zorv::queue {
namespace {

using zorv::testing::slurp;
using zorv::testing::TempDir;

// Drives one asynchronous operation to its end and returns its result, so each queue call below
// reads as a plain blocking call.
template <class T>
T run(Async<T> op) { return run_blocking(std::move(op)); }

// The id is "id-" followed by the payload, so steps can ack or nack by a known id: payload "A"
// gets id "id-A". Two messages with the same text therefore share an id.
QueueMessage named(const std::string& text) {
    QueueMessage m = QueueMessage::make(text);
    m.id = "id-" + text;
    return m;
}

// A queue with producers and consumers by name, driven by steps.
struct World {
    // Held as a shared pointer so DropQueue can release the test's own reference while the
    // producers and consumers made from it go on working.
    std::shared_ptr<MemoryQueue> queue;
    std::map<std::string, std::unique_ptr<QueueProducer>> producers;
    std::map<std::string, std::unique_ptr<QueueConsumer>> consumers;
    std::map<std::string, QueueMessage> received;  // last message per consumer name

    // Creates the producer on first use and reuses it for every later step with the same name.
    // Dereferencing the creation result relies on creation succeeding.
    QueueProducer& producer(const std::string& p) {
        auto& slot = producers[p];
        if (!slot) slot = std::move(*run(queue->create_producer()));
        return *slot;
    }
    // Also created once per name. Only the first character becomes the consumer id, so "a" and
    // "a2" are two consumers under one id, while "b" has an id of its own.
    QueueConsumer& consumer(const std::string& c) {
        auto& slot = consumers[c];
        // Consumer names "a", "a2" share the consumer id "a".
        if (!slot) slot = std::move(*run(queue->create_consumer(c.substr(0, 1))));
        return *slot;
    }
};

// Each value is one case in apply. DropQueue touches only the World, not the queue's API.
enum class Op { Send, SendBatch, Receive, Ack, Nack, Pause, Resume, Stats, Purge, Delete, DropQueue };

// Filled in by position in the story tables, so omitted trailing fields stay at their defaults.
// For example, {Receive, "a", "", "A", 1} expects payload A with a retry_count of 1.
struct Step {
    Op op;
    std::string who;      // producer or consumer name
    std::string arg;      // payload(s) (comma separated), or a message id for ack/nack
    std::string expect;   // Receive: the payload or "-" for none; Stats: "messages/consumers"
    uint32_t retries = 0; // Receive: the expected retry_count
};

// Splits on commas and keeps empty pieces. "A,B" gives {"A","B"} and "A," gives {"A",""}. An empty
// string gives no pieces, so an empty SendBatch sends an empty batch.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    // The empty-string guard is what makes "" yield nothing rather than one empty payload.
    // Otherwise the loop ends at the break once no comma is left.
    while (start <= s.size() && !s.empty()) {
        size_t comma = s.find(',', start);
        // When no comma is found, npos minus start still reaches past the end, so substr takes the
        // rest of the string.
        out.push_back(s.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Runs one step against the world. Any broken call fails fatally through ASSERT, which returns
// from this function, and the caller's loop then stops the story.
void apply(World& w, const Step& s) {
    switch (s.op) {
        case Op::Send: ASSERT_TRUE(run(w.producer(s.who).send(named(s.arg)))); break;
        case Op::SendBatch: {
            std::vector<QueueMessage> batch;
            for (auto& p : split(s.arg)) batch.push_back(named(p));
            ASSERT_TRUE(run(w.producer(s.who).send_batch(std::move(batch))));
            break;
        }
        case Op::Receive: {
            // The outer result says whether the call itself worked. The inner optional says
            // whether a message was available.
            auto r = run(w.consumer(s.who).receive());
            ASSERT_TRUE(r);
            if (s.expect == "-") {
                EXPECT_FALSE(*r) << "got " << (*r)->payload;
            } else {
                ASSERT_TRUE(*r);
                EXPECT_EQ((*r)->payload, s.expect);
                EXPECT_EQ((*r)->retry_count, s.retries);
                w.received[s.who] = **r;
            }
            break;
        }
        case Op::Ack: ASSERT_TRUE(run(w.consumer(s.who).ack(s.arg))); break;
        case Op::Nack: ASSERT_TRUE(run(w.consumer(s.who).nack(s.arg))); break;
        case Op::Pause: ASSERT_TRUE(run(w.consumer(s.who).pause())); break;
        case Op::Resume: ASSERT_TRUE(run(w.consumer(s.who).resume())); break;
        case Op::Stats: {
            auto st = run(w.queue->get_stats());
            ASSERT_TRUE(st);
            // Counts are compared as "messages/consumers" so tables stay short; two waiting
            // messages and one consumer give "2/1". In these stories the consumer count follows
            // the consumer ids that have taken a message since the last purge, not the consumers
            // created.
            EXPECT_EQ(std::to_string(st->message_count) + "/" + std::to_string(st->consumer_count), s.expect);
            EXPECT_EQ(st->queue_name, "jobs");
            EXPECT_EQ(st->backend_instances, 1u);
            break;
        }
        case Op::Purge: ASSERT_TRUE(run(w.queue->purge())); break;
        case Op::Delete: ASSERT_TRUE(run(w.queue->del())); break;
        // Resets only the test's pointer. The producers and consumers already in the maps are kept
        // and still used.
        case Op::DropQueue: w.queue.reset(); break;
    }
}

struct Story {
    const char* name;
    std::vector<Step> steps;
};

TEST(MemoryQueue, MessageLife) {
    using enum Op;
    // The stories also pin down the in-flight rules. Each consumer id tracks only its latest
    // received message. A nack puts that message at the back with one more retry. A repeated nack,
    // a nack of another id, or an ack leaves everything as it was.
    const Story stories[] = {
        {"empty queue", {{Receive, "a", "", "-"}, {Stats, "", "", "0/0"}}},
        {"fifo across consumers, in-flight per id",
         {{Send, "p", "A"}, {Send, "p", "B"}, {Receive, "a", "", "A"}, {Receive, "b", "", "B"},
          {Receive, "a", "", "-"}, {Stats, "", "", "0/2"}}},
        {"nack requeues at the back with one more retry",
         {{SendBatch, "p", "A,B"}, {Receive, "a", "", "A"}, {Nack, "a", "id-A"}, {Stats, "", "", "2/1"},
          {Receive, "a", "", "B"}, {Receive, "a", "", "A", 1}, {Nack, "a", "id-A"}, {Receive, "a", "", "A", 2},
          {Nack, "a", "id-A"}, {Receive, "a", "", "A", 3}, {Nack, "a", "id-A"}, {Receive, "a", "", "A", 4}}},
        {"nack of unknown ids, other consumers or before any receive changes nothing",
         {{Nack, "a", "id-A"}, {Send, "p", "A"}, {Receive, "a", "", "A"}, {Nack, "b", "id-A"},
          {Nack, "a", "id-X"}, {Stats, "", "", "0/1"}, {Receive, "a", "", "-"}}},
        {"a second nack of the same id does nothing",
         {{Send, "p", "A"}, {Receive, "a", "", "A"}, {Nack, "a", "id-A"}, {Nack, "a", "id-A"},
          {Stats, "", "", "1/1"}}},
        {"taking another message replaces the tracked copy",
         {{SendBatch, "p", "A,B"}, {Receive, "a", "", "A"}, {Receive, "a", "", "B"}, {Nack, "a", "id-A"},
          {Stats, "", "", "0/1"}, {Nack, "a", "id-B"}, {Receive, "a", "", "B", 1}}},
        {"same consumer id shares the in-flight entry, not the pause",
         {{Send, "p", "A"}, {Receive, "a", "", "A"}, {Nack, "a2", "id-A"}, {Pause, "a2"}, {Receive, "a", "", "A", 1},
          {Send, "p", "B"}, {Receive, "a2", "", "-"}, {Resume, "a2"}, {Receive, "a2", "", "B"}}},
        {"pause and resume, others unaffected",
         {{SendBatch, "p", "A,B,C"}, {Pause, "a"}, {Pause, "a"}, {Receive, "a", "", "-"}, {Receive, "b", "", "A"},
          {Resume, "a"}, {Resume, "a"}, {Receive, "a", "", "B"}, {Stats, "", "", "1/2"}}},
        {"ack changes nothing",
         {{Send, "p", "A"}, {Receive, "a", "", "A"}, {Ack, "a", "id-A"}, {Ack, "a", "nope"}, {Stats, "", "", "0/1"},
          {Nack, "a", "id-A"}, {Stats, "", "", "1/1"}}},
        {"purge empties everything and the queue goes on",
         {{SendBatch, "p", "A,B"}, {Receive, "a", "", "A"}, {Purge}, {Stats, "", "", "0/0"}, {Nack, "a", "id-A"},
          {Receive, "a", "", "-"}, {Send, "p", "C"}, {Receive, "a", "", "C"}}},
        {"delete is purge",
         {{SendBatch, "p", "A,B"}, {Receive, "b", "", "A"}, {Delete}, {Stats, "", "", "0/0"}, {Send, "p", "C"},
          {Stats, "", "", "1/0"}}},
        {"empty batch", {{SendBatch, "p", ""}, {Stats, "", "", "0/0"}}},
        {"producer and consumer outlive their queue",
         {{Receive, "c", "", "-"}, {Send, "p", "A"}, {DropQueue}, {Send, "p", "B"}, {Receive, "c", "", "A"},
          {Nack, "c", "id-A"}, {Receive, "c", "", "B"}, {Receive, "c", "", "A", 1}}},
    };
    // Every story starts from a fresh queue named "jobs", so messages, in-flight entries and
    // counts never carry over from one story to the next.
    for (const Story& story : stories) {
        SCOPED_TRACE(story.name);
        World w{make_memory_queue("jobs")};
        for (size_t i = 0; i < story.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            apply(w, story.steps[i]);
            // A fatal failure in apply only returns from apply. Without this check, later steps
            // would run on a world already known to be wrong.
            if (::testing::Test::HasFatalFailure()) break;
        }
    }
}

TEST(MemoryQueue, ReceivedMessageIsAWholeCopy) {
    auto q = make_memory_queue("jobs");
    auto p = std::move(*run(q->create_producer()));
    auto c = std::move(*run(q->create_consumer("c")));
    // The payload holds a zero byte and a high byte. It is built with an explicit length so the
    // zero byte is not taken as the end.
    QueueMessage m = QueueMessage::make(std::string("\0\xff", 2));
    m.headers = {{"h", "v"}};
    m.retry_count = 5;
    m.max_retries = 9;
    ASSERT_TRUE(run(p->send(m)));
    auto got = run(c->receive());
    ASSERT_TRUE(got && *got);
    // Whole-message equality covers the headers, the retry count and max_retries, not just the
    // payload.
    EXPECT_EQ(**got, m);
    // The caller's copy is its own: what a nack puts back is the message as
    // it was taken.
    (*got)->payload = "changed";
    (*got)->headers["h"] = "changed";
    // Nacks by the test's own id, since the received copy was changed just above.
    ASSERT_TRUE(run(c->nack(m.id)));
    auto again = run(c->receive());
    ASSERT_TRUE(again && *again);
    QueueMessage want = m;
    // The nack raised the retry count from 5 to 6. Everything else is as sent, not as edited by
    // the receiver.
    want.retry_count = 6;
    EXPECT_EQ(**again, want);
}

// Hundreds of messages, so the list spans many of its blocks, sent singly
// and in batches, with a hand-back and a nack in between: still one order.
TEST(MemoryQueue, LongListKeepsItsOrder) {
    auto q = make_memory_queue("jobs");
    auto p = std::move(*run(q->create_producer()));
    auto c = std::move(*run(q->create_consumer("c")));
    // 250 single sends, followed by five batches of 50 covering 250 to 499.
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(run(p->send(named(std::to_string(i)))));
    for (int b = 250; b < 500; b += 50) {
        std::vector<QueueMessage> batch;
        for (int i = b; i < b + 50; ++i) batch.push_back(named(std::to_string(i)));
        ASSERT_TRUE(run(p->send_batch(std::move(batch))));
    }
    // The queue holds all 500 before any receive.
    EXPECT_EQ(run(q->get_stats())->message_count, 500u);
    std::vector<std::string> got, want;
    // The expected order is every number except 200 in sending order, then 200. Message 100 was
    // handed back, so it returns to the front and keeps its place.
    for (int i = 0; i < 500; ++i)
        if (i != 200) want.push_back(std::to_string(i));
    want.push_back("200");  // nacked once, so last
    bool handed_back = false;
    while (got.size() < 500) {
        auto r = run(c->receive());
        ASSERT_TRUE(r && *r) << "after " << got.size();
        QueueMessage m = std::move(**r);
        // The first time 100 comes out it is handed back. The very next receive must return it
        // again, and that second copy is recorded.
        if (m.payload == "100" && !handed_back) {
            handed_back = true;
            ASSERT_TRUE(run(c->hand_back({m})));
        } else if (m.payload == "200" && m.retry_count == 0) {
            ASSERT_TRUE(run(c->nack(m.id)));
        } else {
            got.push_back(m.payload);
        }
    }
    EXPECT_EQ(got, want);
    // After all 500 are taken, one more receive finds nothing.
    EXPECT_FALSE(*run(c->receive()));
}

TEST(MemoryQueue, BatchBodiesOverTheQueue) {
    auto q = make_memory_queue("jobs");
    auto p = std::move(*run(q->create_producer()));
    auto c = std::move(*run(q->create_consumer("c")));
    std::vector<QueueMessage> batch = {named("A"), named("B")};
    // The caller's vector still holds its messages afterwards, which the next line checks.
    ASSERT_TRUE(run(p->send_multi(batch)));
    EXPECT_EQ(batch[0].payload, "A");  // the caller keeps its list
    // One entry per requested receive: with only two messages queued, asking for three gives A, B
    // and an empty third entry.
    auto got = run(c->receive_multi(3));
    ASSERT_TRUE(got);
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0]->payload, "A");
    EXPECT_EQ((*got)[1]->payload, "B");
    EXPECT_FALSE((*got)[2]);
    ASSERT_TRUE(run(c->pause()));
    // A paused consumer still gets one entry per requested receive. Only the count is checked
    // here.
    auto paused = run(c->receive_multi(3));
    ASSERT_TRUE(paused);
    EXPECT_EQ(paused->size(), 3u);
    ASSERT_TRUE(run(c->ack_multi({"id-A", "id-B"})));
}

TEST(MemoryQueue, HandBackRestoresFrontInOrder) {
    auto q = make_memory_queue("jobs");
    auto p = std::move(*run(q->create_producer()));
    auto c = std::move(*run(q->create_consumer("c")));
    ASSERT_TRUE(run(p->send_batch({named("A"), named("B"), named("C")})));
    auto a = *run(c->receive());
    auto b = *run(c->receive());
    // Handing back a then b puts them at the front in the given order, before C. Unlike a nack,
    // their retry counts stay 0.
    ASSERT_TRUE(run(c->hand_back({*a, *b})));
    for (const char* want : {"A", "B", "C"}) {
        auto r = run(c->receive());
        ASSERT_TRUE(r && *r);
        EXPECT_EQ((*r)->payload, want);
        EXPECT_EQ((*r)->retry_count, 0u);
    }
}

// Many producers and consumers on their own threads: nothing lost, nothing
// delivered twice.
TEST(MemoryQueue, ConcurrentProducersAndConsumers) {
    auto q = make_memory_queue("jobs");
    // 4 producers times 2000 sends gives 8000 distinct payloads of the form "producer:index".
    constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 4;
    std::atomic<int> produced_done{0};
    std::vector<std::thread> threads;
    std::mutex seen_mutex;
    std::multiset<std::string> seen;
    for (int p = 0; p < kProducers; ++p) {
        // p is captured by value so each thread keeps its own producer number while the loop moves
        // on.
        threads.emplace_back([&, p] {
            auto prod = std::move(*run(q->create_producer()));
            for (int i = 0; i < kPerProducer; ++i)
                ASSERT_TRUE(run(prod->send(named(std::to_string(p) + ":" + std::to_string(i)))));
            ++produced_done;
        });
    }
    for (int c = 0; c < kConsumers; ++c) {
        threads.emplace_back([&, c] {
            auto cons = std::move(*run(q->create_consumer("c" + std::to_string(c))));
            std::vector<std::string> mine;
            while (true) {
                // The flag is read before the receive. If every producer had finished before an
                // empty receive, nothing more can arrive. Reading it after could see a last send
                // finish just after the empty receive and leave its message behind.
                bool done = produced_done.load() == kProducers;
                auto r = run(cons->receive());
                ASSERT_TRUE(r);
                if (*r) mine.push_back((*r)->payload);
                else if (done) break;
            }
            // Each consumer collects locally and merges once under the mutex, so the shared
            // multiset is touched only at the end.
            std::lock_guard lk(seen_mutex);
            seen.insert(mine.begin(), mine.end());
        });
    }
    for (auto& t : threads) t.join();
    // The total shows that nothing was lost.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProducers * kPerProducer));
    // Collapsing to a set keeps the size only if no payload was delivered twice.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

// Consumers sharing one id on their own threads, each nacking what it gets
// the first time: a receive copies its message out after the lock while
// others replace and nack the shared in-flight entry. Every delivery is
// whole, and every message arrives.
TEST(MemoryQueue, ConsumersSharingAnIdNackConcurrently) {
    auto q = make_memory_queue("jobs");
    constexpr int kMessages = 3000, kConsumers = 4;
    {
        auto prod = std::move(*run(q->create_producer()));
        for (int i = 0; i < kMessages; ++i) {
            // Each payload can be rebuilt from its index: length 200 + i % 50, filled with letter
            // 'a' + i % 26. For example, i = 27 gives 201 copies of 'b'. A mixed or cut copy
            // therefore shows up.
            QueueMessage m = QueueMessage::make(std::string(200 + i % 50, static_cast<char>('a' + i % 26)));
            // The id is the bare index, so a receiver can rebuild the expected payload with stoi.
            m.id = std::to_string(i);
            ASSERT_TRUE(run(prod->send(std::move(m))));
        }
    }
    std::atomic<bool> torn{false};
    std::mutex seen_mutex;
    std::set<std::string> seen;
    std::vector<std::thread> threads;
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&] {
            auto cons = std::move(*run(q->create_consumer("same")));
            while (true) {
                auto r = run(cons->receive());
                ASSERT_TRUE(r);
                if (!*r) break;
                const QueueMessage& m = **r;
                int i = std::stoi(m.id);
                // Each message is nacked only at retry 0, so a retry count above 1 also counts as
                // a bad delivery.
                if (m.payload != std::string(200 + i % 50, static_cast<char>('a' + i % 26)) || m.retry_count > 1)
                    torn = true;
                // The nack goes to the entry shared by the id "same", which another thread may
                // have replaced with its own receive.
                if (m.retry_count == 0) ASSERT_TRUE(run(cons->nack(m.id)));
                std::lock_guard lk(seen_mutex);
                // A set of ids, so a message delivered twice (once before and once after its nack)
                // counts once.
                seen.insert(m.id);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(torn.load());
    EXPECT_EQ(seen.size(), static_cast<size_t>(kMessages));
    auto st = run(q->get_stats());
    // Every message was finally taken. The one consumer id, shared by all four, is the only one
    // counted.
    EXPECT_EQ(st->message_count, 0u);
    EXPECT_EQ(st->consumer_count, 1u);
}

// ---------------------------------------------------------------------------
// The persistence file.

std::vector<std::string> payloads_in(const std::filesystem::path& file) {
    // Reads the snapshot as a JSON array. Each element is written back out and passed through
    // from_json, so the check uses the queue's own reader. An element it cannot read is reported
    // as a non-fatal failure and left out of the result.
    auto doc = nlohmann::json::parse(slurp(file));
    std::vector<std::string> out;
    for (auto& m : doc) {
        auto back = from_json(m.dump());
        EXPECT_TRUE(back);
        if (back) out.push_back(back->payload);
    }
    return out;
}

TEST(MemoryQueuePersistence, FileHoldsExactlyTheMainListAfterEachChange) {
    TempDir dir;
    auto file = dir / "q.json";
    // Giving a path is what turns on the snapshot file.
    auto q = std::make_shared<MemoryQueue>("jobs", file);
    auto p = std::move(*run(q->create_producer()));
    auto c = std::move(*run(q->create_consumer("c")));
    using V = std::vector<std::string>;

    // Even an empty batch writes a snapshot, here an empty array.
    ASSERT_TRUE(run(p->send_batch({})));
    EXPECT_EQ(slurp(file), "[]");
    ASSERT_TRUE(run(p->send(named("A"))));
    ASSERT_TRUE(run(p->send_batch({named("B"), named("C")})));
    EXPECT_EQ(payloads_in(file), (V{"A", "B", "C"}));
    std::string text = slurp(file);
    // The snapshot is compact, with no spaces or newlines anywhere.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    EXPECT_EQ(text.substr(0, 8), "[{\"id\":\"");

    // Receiving A takes it out of the file: messages held in flight are not part of the snapshot.
    ASSERT_TRUE(run(c->receive()));
    EXPECT_EQ(payloads_in(file), (V{"B", "C"}));
    ASSERT_TRUE(run(c->nack("id-A")));
    // The nack puts A back at the end of the main list, and the file follows.
    EXPECT_EQ(payloads_in(file), (V{"B", "C", "A"}));
    ASSERT_TRUE(run(c->ack("id-B")));
    // B was never received, so this ack changes nothing, and the file stays as it was.
    EXPECT_EQ(payloads_in(file), (V{"B", "C", "A"}));

    ASSERT_TRUE(run(q->purge()));
    // Purge removes the file instead of writing an empty array.
    EXPECT_FALSE(std::filesystem::exists(file));
    ASSERT_TRUE(run(q->purge()));  // no file: quietly
    ASSERT_TRUE(run(p->send(named("D"))));
    EXPECT_EQ(payloads_in(file), (V{"D"}));
    // del behaves like purge here too and removes the file.
    ASSERT_TRUE(run(q->del()));
    EXPECT_FALSE(std::filesystem::exists(file));
    // Only the snapshot itself is left in the directory: no temporary files.
    ASSERT_TRUE(run(p->send(named("E"))));
    size_t entries = 0;
    // Counts every directory entry, including any temporary file a write might have left.
    for (auto& e : std::filesystem::directory_iterator(dir.path())) (void)e, ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST(MemoryQueuePersistence, OldFileIsReplacedNeverRewrittenInPlace) {
    TempDir dir;
    auto file = dir / "q.json";
    auto q = std::make_shared<MemoryQueue>("jobs", file);
    auto p = std::move(*run(q->create_producer()));
    ASSERT_TRUE(run(p->send(named("A"))));
    // A second name for the current file: a write in place would show through it.
    auto keep = dir / "old.json";
    // A hard link gives the same file a second name. If the writer changed the old file's bytes,
    // old.json would show the change. Replacing the file with a new one leaves old.json on the
    // previous contents.
    ASSERT_EQ(::link(file.c_str(), keep.c_str()), 0);
    std::string before = slurp(keep);
    ASSERT_TRUE(run(p->send(named("B"))));
    // old.json still holds the one-message snapshot taken before B.
    EXPECT_EQ(slurp(keep), before);
    EXPECT_EQ(payloads_in(file), (std::vector<std::string>{"A", "B"}));
}

TEST(MemoryQueuePersistence, KilledWriterLeavesAWholeFile) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "ThreadSanitizer refuses new threads in the child of a multi-threaded fork";
#endif
    TempDir dir;
    auto file = dir / "q.json";
    {
        // Seeds the file in its own scope, so a snapshot exists before the first kill.
        auto q = std::make_shared<MemoryQueue>("jobs", file);
        auto p = std::move(*run(q->create_producer()));
        ASSERT_TRUE(run(p->send(named("seed"))));
    }
    // A child keeps rewriting a large snapshot; it is killed at a few points
    // in the middle. Each time the file must read as a whole array.
    for (int round = 0; round < 4; ++round) {
        // The child never returns: it loops until it is killed, so no test code runs after the
        // fork on its side.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto q = std::make_shared<MemoryQueue>("jobs", file);
            auto p = std::move(*run(q->create_producer()));
            std::vector<QueueMessage> batch;
            // Every batch adds 200 messages of 1000 bytes each, so the list and each snapshot keep
            // growing, and each write takes longer.
            for (int i = 0; i < 200; ++i) batch.push_back(named(std::string(1000, 'x')));
            for (;;) (void)run(p->send_batch(batch));
        }
        // The kills come after 30, 47, 64 and 81 ms, so they land at different points of a write.
        std::this_thread::sleep_for(std::chrono::milliseconds(30 + 17 * round));
        kill(pid, SIGKILL);
        // The child is reaped before the file is read, so no write from it can still be under way.
        waitpid(pid, nullptr, 0);
        auto text = slurp(file);
        // Parses without throwing. A cut-off file shows up as a discarded value, reported with its
        // size.
        auto doc = nlohmann::json::parse(text, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << "round " << round << ": " << text.size() << " bytes";
        ASSERT_TRUE(doc.is_array());
        for (auto& m : doc) ASSERT_TRUE(from_json(m.dump()));
    }
}

TEST(MemoryQueuePersistence, EachFailingStepIsLoggedAndTheOperationSucceeds) {
    namespace stdfs = std::filesystem;
    // Each case breaks one step of writing the snapshot and names the single error record expected
    // from it.
    struct Case {
        const char* what;
        std::string path;         // under the test's directory
        const char* in_the_way;   // a file ("f:") or directory ("d:") made there first
        size_t payload;           // bytes
        uint64_t file_size_limit; // 0: none
        size_t fail_alloc_from;   // 0: memory does not run out
        const char* logged;
    };
    const Case cases[] = {
        {"memory runs out", "q.json", "", 1 << 20, 0, 2 << 20,
         "Failed to serialize messages for persistence: std::bad_alloc"},
        {"parent is a file", "file/q.json", "f:file", 1, 0, 0,
         "Failed to open persistence file: Not a directory (os error 20)"},
        {"directory in the way", "q.json", "d:q.json", 1, 0, 0,
         "Failed to open persistence file: Is a directory (os error 21)"},
        {"file size limit", "q.json", "", 1, 16, 0,
         "Failed to write persistence file: File too large (os error 27)"},
        {"a NUL in the path", std::string("q\0.json", 7), "", 1, 0, 0,
         "Failed to open persistence file: embedded null byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string way = c.in_the_way;
        // "f:" makes a plain file where a parent directory is needed. "d:" makes a directory where
        // the snapshot file should go.
        if (way.starts_with("f:")) std::ofstream(dir / way.substr(2)) << "x";
        if (way.starts_with("d:")) stdfs::create_directory(dir / way.substr(2));
        std::vector<std::string> logged;
        std::mutex log_mutex;
        // Captures every record from Debug up and marks error-level ones. The list is guarded by a
        // mutex, and the test reads it only under the same mutex.
        facade::set_sink([&](facade::Level level, std::string_view target, std::string_view msg) {
            std::lock_guard lk(log_mutex);
            logged.push_back(std::string(level == facade::Level::Error ? "ERROR " : "other ") + std::string(target) +
                             " " + std::string(msg));
        }, facade::Level::Debug);
        auto q = std::make_shared<MemoryQueue>("jobs", dir / c.path);
        auto p = std::move(*run(q->create_producer()));
        QueueMessage m = named(std::string(c.payload, 'x'));
        {
            // Both limits live only in this block, so they cover the send alone and not the stats,
            // purge or test checks that follow.
            std::optional<zorv::testing::FileSizeLimit> limit;
            std::optional<zorv::testing::FailAllocations> no_memory;
            if (c.file_size_limit) {
                limit.emplace(c.file_size_limit);
                // The file size limit must have taken effect, or the case would test nothing.
                ASSERT_TRUE(limit->ok);
            }
            if (c.fail_alloc_from) no_memory.emplace(c.fail_alloc_from);
            // The send must still succeed: a failed snapshot is logged, not returned to the
            // producer.
            EXPECT_TRUE(run(p->send(std::move(m))));
        }
        std::vector<std::string> sent_logged;
        {
            std::lock_guard lk(log_mutex);
            // Copied before stats and purge, so only records from the send are compared.
            sent_logged = logged;
        }
        auto st = run(q->get_stats());
        // The message is still held in memory although it never reached the file.
        EXPECT_EQ(st->message_count, 1u);
        EXPECT_TRUE(run(q->purge()));
        // The sink is removed before the list and mutex it refers to go out of scope at the end of
        // the loop body.
        facade::set_sink({}, facade::Level::Off);
        // Exactly one record, at error level, from the memory backend's target, carrying the
        // step's failure text.
        EXPECT_EQ(sent_logged, std::vector<std::string>{std::string("ERROR zorv::queue::backends::memory_backend ") +
                                                         c.logged});
        // Nothing is left behind: no temporary file, no file under another name.
        std::vector<std::string> left;
        for (auto& e : stdfs::recursive_directory_iterator(dir.path())) left.push_back(e.path().filename().string());
        // Only what the case put in the way remains, so no temporary or half-written file is left
        // behind.
        EXPECT_EQ(left, way.empty() ? std::vector<std::string>{} : std::vector<std::string>{way.substr(2)});
    }
}

}  // namespace
}  // namespace zorv::queue
