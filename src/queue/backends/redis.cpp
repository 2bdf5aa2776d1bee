#include "queue/backends/redis.hpp"

#include <hiredis/hiredis.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/async_rwlock.hpp"
#include "core/facade.hpp"

namespace zorv::queue {

namespace {
// The name's length keeps "a:b" + "c" apart from "a" + "b:c".
std::string per_owner(std::string_view kind, std::string_view queue, std::string_view owner) {
    return std::string(kQueueKeyPrefix) + std::string(kind) + ":" + std::to_string(queue.size()) + ":" +
           std::string(queue) + ":" + std::string(owner);
}
}  // namespace

std::string processing_key(std::string_view queue, std::string_view owner) {
    return per_owner("processing", queue, owner);
}

std::string lease_key(std::string_view queue, std::string_view owner) { return per_owner("lease", queue, owner); }

std::string owners_key(std::string_view queue) { return std::string(kQueueKeyPrefix) + "owners:" + std::string(queue); }

std::string dead_letter_key(std::string_view queue) {
    return std::string(kQueueKeyPrefix) + "dead:" + std::string(queue);
}

Result<> check_queue_name(std::string_view name) {
    if (name.starts_with(cache::RedisCache::kKeyPrefix) || name.starts_with(kQueueKeyPrefix))
        return fail(Error::config("Queue name '" + std::string(name) +
                                  "' is reserved: keys under \"zorv:cache:\" and \"zorv:queue:\" belong to zorv"));
    return {};
}

namespace {

constexpr std::string_view kTarget = "zorv::queue::backends::redis_backend";
// The server holds a blocking receive for 5 s; the client waits that long
// on top of its usual reply time-out.
constexpr std::chrono::milliseconds kReceiveWait{5000};
constexpr std::chrono::seconds kNackDelay{1};

using Commands = std::vector<std::vector<std::string>>;

// Built outside the coroutines: GCC 12 rejects braced lists of string
// literals inside them ("array used as initializer").
template <class... A>
std::vector<std::string> args(A&&... a) {
    std::vector<std::string> v;
    v.reserve(sizeof...(A));
    (v.emplace_back(std::forward<A>(a)), ...);
    return v;
}

Result<> check_name(std::string_view name) { return check_queue_name(name); }

// Moves the processing list of every owner whose lease is gone back to the
// head of the queue, in its order, and forgets the owner. One script, so
// that two sweeps never split a list between them.
// KEYS: owners set, queue. ARGV: processing key prefix, lease key prefix.
constexpr std::string_view kSweepScript = R"lua(
local moved = 0
for _, owner in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  if redis.call('EXISTS', ARGV[2] .. owner) == 0 then
    while redis.call('LMOVE', ARGV[1] .. owner, KEYS[2], 'RIGHT', 'LEFT') do moved = moved + 1 end
    redis.call('SREM', KEYS[1], owner)
  end
end
return moved
)lua";

// Every key of a queue: its list, its dead letters, its owners with their
// processing lists and leases.
// KEYS: owners set, queue, dead-letter list. ARGV: the two prefixes.
constexpr std::string_view kDeleteScript = R"lua(
for _, owner in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  redis.call('DEL', ARGV[1] .. owner, ARGV[2] .. owner)
end
redis.call('DEL', KEYS[1], KEYS[2], KEYS[3])
return 0
)lua";

// The lease and the owner's place in the set, taken as one step: a sweep
// must never find the owner listed without its lease, or it would drop the
// owner while the receive that follows fills its processing list.
// KEYS: lease, owners set. ARGV: owner, lease in milliseconds.
constexpr std::string_view kRenewLines = R"lua(
redis.call('SET', KEYS[1], '1', 'PX', ARGV[2])
redis.call('SADD', KEYS[2], ARGV[1])
)lua";
const std::string kRenewScript = std::string(kRenewLines) + "return 0\n";

// The renewal, then elements out of the processing list into another list,
// each in one step. A script, not MULTI: EXEC runs the commands after a
// failed one, and a push refused (the key holds another type) followed by
// the LREM would lose the element. Here the push comes first and a failure
// ends the script, so the element stays parked where a sweep finds it. An
// element no longer parked (a sweep took it back) is not pushed again.
// KEYS: lease, owners set, processing list, destination.
// ARGV: owner, lease in milliseconds, LPUSH or RPUSH, the newest elements
// the destination keeps (0: all), then pairs: the element as parked, the
// element as pushed, empty when unchanged (a message is never empty), so
// that an element travels once.
const std::string kMoveScript = std::string(kRenewLines) + R"lua(
local moved = 0
for i = 5, #ARGV, 2 do
  local parked = ARGV[i]
  if redis.call('LPOS', KEYS[3], parked, 'RANK', -1) then
    local pushed = ARGV[i + 1]
    if pushed == '' then pushed = parked end
    redis.call(ARGV[3], KEYS[4], pushed)
    redis.call('LREM', KEYS[3], -1, parked)
    moved = moved + 1
  end
end
if ARGV[4] ~= '0' then redis.call('LTRIM', KEYS[4], -tonumber(ARGV[4]), -1) end
return moved
)lua";

// A page of a processing list, walked from its tail toward its head past
// the `skip` elements nearest the tail: as many elements as fit in `bytes`,
// at least one. The first element of the reply is 1 once the head is
// reached, else 0.
// KEYS: processing list. ARGV: skip, bytes.
constexpr std::string_view kPageScript = R"lua(
local out = {0}
local size = 0
local i = -1 - tonumber(ARGV[1])
while true do
  local e = redis.call('LINDEX', KEYS[1], i)
  if not e then
    out[1] = 1
    return out
  end
  if #out > 1 and size + #e > tonumber(ARGV[2]) then return out end
  out[#out + 1] = e
  size = size + #e
  i = i - 1
end
)lua";

// (element as parked, element as pushed or empty when unchanged).
using Moves = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> sweep_command(const std::string& queue) {
    return args("EVAL", std::string(kSweepScript), "2", owners_key(queue), queue, processing_key(queue, ""),
                lease_key(queue, ""));
}

// A connection for the life of its owner, behind an async mutex so that
// commands take turns. A connection that failed is replaced on next use.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<RedisClient> client, std::unique_ptr<RedisConnection> first)
        : client_(std::move(client)), conn_(std::move(first)) {}

    using Guard = AsyncRwLock<std::unique_ptr<RedisConnection>>::WriteGuard;

    Async<Result<Guard>> lock() {
        auto g = co_await conn_.write("redis queue connection");
        if (!g) co_return fail(g.error().to_error());
        co_return std::move(*g);
    }

    // With the slot locked: the connection, opened again when it broke.
    Result<RedisConnection*> ready(Guard& g) {
        auto& c = *g;
        if (!c || c->broken()) {
            auto fresh = client_->connect();
            if (!fresh) return fail(std::move(fresh.error()));
            c = std::move(*fresh);
            reopened_ = true;
        }
        return c.get();
    }

    // Whether a connection was replaced since the last call; with the slot
    // locked.
    bool take_reopened(Guard&) { return std::exchange(reopened_, false); }

    Async<Result<std::vector<RedisReply>>> run(Commands commands, std::chrono::milliseconds extra_wait = {}) {
        auto g = co_await lock();
        if (!g) co_return fail(std::move(g.error()));
        auto c = ready(*g);
        if (!c) co_return fail(std::move(c.error()));
        co_return co_await (*c)->exchange(std::move(commands), extra_wait);
    }

private:
    std::shared_ptr<RedisClient> client_;
    AsyncRwLock<std::unique_ptr<RedisConnection>> conn_;
    bool reopened_ = false;  // guarded by conn_
};

class RedisProducer final : public QueueProducer {
public:
    RedisProducer(std::string queue, std::shared_ptr<RedisClient> client, std::unique_ptr<RedisConnection> conn)
        : queue_(std::move(queue)), slot_(std::move(client), std::move(conn)) {}

    Async<Result<>> send(QueueMessage message) override {
        Commands cmd;
        cmd.push_back(args("RPUSH", queue_, to_json(message)));
        auto r = co_await slot_.run(std::move(cmd));
        if (!r) co_return fail(std::move(r.error()));
        co_return Result<>{};
    }

    // One RPUSH per message, each reply awaited before the next; the first
    // failure ends the batch with the earlier messages pushed.
    Async<Result<>> send_batch(std::vector<QueueMessage> messages) override {
        if (messages.empty()) co_return Result<>{};
        auto g = co_await slot_.lock();
        if (!g) co_return fail(std::move(g.error()));
        for (const auto& m : messages) {
            auto c = slot_.ready(*g);
            if (!c) co_return fail(std::move(c.error()));
            Commands cmd;
            cmd.push_back(args("RPUSH", queue_, to_json(m)));
            auto r = co_await (*c)->exchange(std::move(cmd));
            if (!r) co_return fail(std::move(r.error()));
        }
        co_return Result<>{};
    }

private:
    std::string queue_;
    ConnectionSlot slot_;
};

class RedisConsumer final : public QueueConsumer {
public:
    RedisConsumer(std::string queue, std::shared_ptr<RedisClient> client, std::unique_ptr<RedisConnection> conn,
                  RedisQueueOptions options)
        : queue_(std::move(queue)),
          owner_(new_message_id()),
          processing_(processing_key(queue_, owner_)),
          lease_(lease_key(queue_, owner_)),
          options_(options),
          slot_(std::move(client), std::move(conn)) {}

    const std::string& owner() const { return owner_; }

    // Takes the lease and joins the owners, then hands back the lists of
    // owners that are gone.
    Async<Result<>> start() {
        Commands cmd;
        cmd.push_back(renewal());
        cmd.push_back(sweep_command(queue_));
        auto r = co_await slot_.run(std::move(cmd));
        if (!r) co_return fail(std::move(r.error()));
        last_sweep_ = std::chrono::steady_clock::now();
        co_return Result<>{};
    }

    Async<Result<std::optional<QueueMessage>>> receive() override {
        if (paused()) co_return std::optional<QueueMessage>{};
        auto g = co_await slot_.lock();
        if (!g) co_return fail(std::move(g.error()));
        auto c = slot_.ready(*g);
        if (!c) co_return fail(std::move(c.error()));
        if (slot_.take_reopened(*g) || std::exchange(unsure_, false)) {
            auto ok = co_await reconcile(**c);
            if (!ok) {
                unsure_ = true;
                co_return fail(std::move(ok.error()));
            }
        }
        // Renewed before the element can land in the processing list, so
        // that no sweep takes the list meanwhile.
        Commands cmd;
        cmd.push_back(renewal());
        auto at = std::chrono::steady_clock::now();
        bool sweep = at - last_sweep_ >= options_.sweep_every;
        if (sweep) cmd.push_back(sweep_command(queue_));
        cmd.push_back(args("BLMOVE", queue_, processing_, "LEFT", "RIGHT", std::string(kReceiveTimeout)));
        auto r = co_await (*c)->exchange(std::move(cmd), kReceiveWait);
        if (!r) {
            // An error reply to the renewal or the sweep hides whether
            // BLMOVE took an element: the next receive looks.
            unsure_ = true;
            co_return fail(std::move(r.error()));
        }
        if (sweep) last_sweep_ = at;
        const redisReply* reply = r->back().get();
        if (reply->type == REDIS_REPLY_NIL) co_return std::optional<QueueMessage>{};
        if (reply->type != REDIS_REPLY_STRING)
            co_return fail(Error::from_redis("Unexpected reply to BLMOVE"));
        std::string raw(reply->str, reply->len);
        auto m = from_json(raw);
        if (!m) {
            // Not a message: kept aside, out of the way of the next receive.
            // When the dead letters refuse it, it stays parked, and this
            // consumer's reconciliation leaves it there: at the head of the
            // queue it would fail every receive and hold up what follows.
            Moves one;
            one.emplace_back(raw, std::string());
            Commands move;
            move.push_back(move_command("RPUSH", dead_letter_key(queue_), kDeadLetterLimit, std::move(one)));
            auto moved = co_await (*c)->exchange(std::move(move));
            if (!moved) {
                poison_.insert(std::move(raw));
                unsure_ = true;
                co_return fail(std::move(moved.error()));
            }
            co_return fail(std::move(m.error()));
        }
        {
            std::lock_guard lk(held_mutex_);
            held_.emplace(m->id, std::move(raw));
        }
        co_return std::optional<QueueMessage>(std::move(*m));
    }

    Async<Result<>> ack(std::string message_id) override {
        auto raw = held(message_id);
        if (!raw) co_return Result<>{};
        // LREM first: when only the renewal fails, a second ack is harmless.
        Commands cmd;
        cmd.push_back(args("LREM", processing_, "1", *raw));
        cmd.push_back(renewal());
        auto r = co_await slot_.run(std::move(cmd));
        if (!r) co_return fail(std::move(r.error()));
        forget(message_id, *raw);
        co_return Result<>{};
    }

    Async<Result<>> nack(std::string message_id) override {
        facade::info(kTarget, "Message negatively acknowledged (will be retried): {}", message_id);
        asio::steady_timer delay(co_await asio::this_coro::executor, kNackDelay);
        co_await delay.async_wait(asio::use_awaitable);
        auto raw = held(message_id);
        if (raw) {
            auto r = co_await requeue(*raw);
            if (!r) co_return r;
            forget(message_id, *raw);
        }
        facade::info(kTarget, "Message scheduled for retry: {} (after 1s delay)", message_id);
        co_return Result<>{};
    }

    // Back to the head of the queue, unchanged, in the order received. Last
    // first, each pushed in front of the one after it, in calls of at most
    // `move_bytes` (one call for an ordinary batch), each with its own reply
    // time-out. When a call fails, what is still parked is no longer held:
    // the next receive's reconciliation returns it, in its order.
    Async<Result<>> hand_back(std::vector<QueueMessage> messages) override {
        std::vector<std::pair<std::string, std::string>> moves;  // (id, element), last first
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            if (auto raw = held(it->id)) moves.emplace_back(it->id, std::move(*raw));
        if (moves.empty()) co_return Result<>{};
        auto g = co_await slot_.lock();
        if (!g) co_return fail(std::move(g.error()));
        for (size_t done = 0; done < moves.size();) {
            size_t end = done, bytes = 0;
            Moves chunk;
            do {
                bytes += moves[end].second.size();
                chunk.emplace_back(moves[end].second, std::string());
                ++end;
            } while (end < moves.size() && bytes + moves[end].second.size() <= options_.move_bytes);
            Result<std::vector<RedisReply>> r;
            if (auto c = slot_.ready(*g); !c) {
                r = fail(std::move(c.error()));
            } else {
                Commands cmd;
                cmd.push_back(move_command("LPUSH", queue_, 0, std::move(chunk)));
                r = co_await (*c)->exchange(std::move(cmd));
            }
            if (!r) {
                for (size_t i = done; i < moves.size(); ++i) forget(moves[i].first, moves[i].second);
                unsure_ = true;
                co_return fail(std::move(r.error()));
            }
            for (size_t i = done; i < end; ++i) forget(moves[i].first, moves[i].second);
            done = end;
        }
        co_return Result<>{};
    }

private:
    // The lease, taken again for its full length, and the owner's place in
    // the set (a sweep may have dropped it while this consumer was quiet).
    std::vector<std::string> renewal() const {
        return args("EVAL", kRenewScript, "2", lease_, owners_key(queue_), owner_,
                    std::to_string(kConsumerLease.count()));
    }

    // The renewal and the moves of (parked, pushed) elements from the
    // processing list to `to`, as one script.
    std::vector<std::string> move_command(std::string_view push, const std::string& to, size_t keep,
                                          Moves pairs) const {
        auto cmd = args("EVAL", kMoveScript, "4", lease_, owners_key(queue_), processing_, to, owner_,
                        std::to_string(kConsumerLease.count()), push, std::to_string(keep));
        cmd.reserve(cmd.size() + 2 * pairs.size());
        for (auto& [parked, pushed] : pairs) {
            cmd.push_back(std::move(parked));
            cmd.push_back(std::move(pushed));
        }
        return cmd;
    }

    // A receive whose reply never arrived (time-out, lost connection, the
    // caller gone) may still have moved an element into the processing list,
    // and a hand_back that failed left its elements there. After a reconnect
    // or such a failure, elements there that this consumer neither holds for
    // its caller nor keeps aside (refused by the dead letters) go back to the
    // head of the queue, in their order. The list is read from its tail in
    // pages of at most `move_bytes`, and each page's elements go back before
    // the next page is read: every call stays bounded, and pushing the later
    // elements first keeps the order. One page and one move for an ordinary
    // list. Meanwhile only a sweep can change the list, and it takes all.
    Async<Result<>> reconcile(RedisConnection& conn) {
        std::unordered_multiset<std::string> mine;
        {
            std::lock_guard lk(held_mutex_);
            for (const auto& [id, raw] : held_) mine.insert(raw);
        }
        std::unordered_multiset<std::string> aside = poison_, still_aside;
        for (size_t kept = 0;;) {
            Commands page;
            page.push_back(args("EVAL", std::string(kPageScript), "1", processing_, std::to_string(kept),
                                std::to_string(options_.move_bytes)));
            auto r = co_await conn.exchange(std::move(page));
            if (!r) co_return fail(std::move(r.error()));
            const redisReply* all = r->front().get();
            if (all->type != REDIS_REPLY_ARRAY || all->elements == 0 || all->element[0]->type != REDIS_REPLY_INTEGER)
                co_return fail(Error::from_redis("Unexpected reply to the processing list's page"));
            const bool last = all->element[0]->integer == 1;
            Moves orphans;  // last first
            for (size_t i = 1; i < all->elements; ++i) {
                const redisReply* e = all->element[i];
                if (e->type != REDIS_REPLY_STRING)
                    co_return fail(Error::from_redis("Unexpected reply to the processing list's page"));
                std::string raw(e->str, e->len);
                if (auto it = mine.find(raw); it != mine.end()) {
                    mine.erase(it);
                    ++kept;
                } else if (auto p = aside.find(raw); p != aside.end()) {
                    still_aside.insert(aside.extract(p));
                    ++kept;
                } else {
                    orphans.emplace_back(std::move(raw), std::string());
                }
            }
            r = Result<std::vector<RedisReply>>{};  // the page's memory, before the move
            if (!orphans.empty()) {
                Commands move;
                move.push_back(move_command("LPUSH", queue_, 0, std::move(orphans)));
                auto done = co_await conn.exchange(std::move(move));
                if (!done) co_return fail(std::move(done.error()));
            }
            if (last) break;
        }
        // Kept aside no longer once gone from the list (dead-lettered after
        // all, or taken back by a sweep).
        poison_ = std::move(still_aside);
        co_return Result<>{};
    }

    std::optional<std::string> held(const std::string& id) {
        std::lock_guard lk(held_mutex_);
        auto it = held_.find(id);
        if (it == held_.end()) return std::nullopt;
        return it->second;
    }

    void forget(const std::string& id, const std::string& raw) {
        std::lock_guard lk(held_mutex_);
        auto [b, e] = held_.equal_range(id);
        for (auto it = b; it != e; ++it)
            if (it->second == raw) {
                held_.erase(it);
                return;
            }
    }

    // One more retry, at the tail; taken out of processing in the same
    // step so that it is never in both lists or in neither.
    Async<Result<>> requeue(const std::string& raw) {
        auto m = from_json(raw);
        if (!m) co_return fail(std::move(m.error()));
        ++m->retry_count;
        Moves one;
        one.emplace_back(raw, to_json(*m));
        Commands cmd;
        cmd.push_back(move_command("RPUSH", queue_, 0, std::move(one)));
        auto r = co_await slot_.run(std::move(cmd));
        if (!r) co_return fail(std::move(r.error()));
        co_return Result<>{};
    }

    std::string queue_;
    std::string owner_;
    std::string processing_;
    std::string lease_;
    RedisQueueOptions options_;
    ConnectionSlot slot_;
    std::chrono::steady_clock::time_point last_sweep_{};  // guarded by slot_
    bool unsure_ = false;  // guarded by slot_: the processing list may hold an unseen element
    // Elements the dead letters refused, parked in the processing list and
    // left there by the reconciliation; guarded by slot_.
    std::unordered_multiset<std::string> poison_;
    // Raw elements handed out and not yet settled, by message id.
    std::mutex held_mutex_;
    std::unordered_multimap<std::string, std::string> held_;
};

// A connection for one call, closed when it ends.
Async<Result<RedisReply>> one_off(const RedisClient& client, std::vector<std::string> args) {
    auto c = client.connect();
    if (!c) co_return fail(std::move(c.error()));
    co_return co_await (*c)->command(std::move(args));
}

}  // namespace

Async<Result<std::unique_ptr<QueueProducer>>> RedisQueue::create_producer() {
    if (auto ok = check_name(name_); !ok) co_return fail(std::move(ok.error()));
    auto c = client_->connect();
    if (!c) co_return fail(std::move(c.error()));
    co_return std::unique_ptr<QueueProducer>(std::make_unique<RedisProducer>(name_, client_, std::move(*c)));
}

Async<Result<std::unique_ptr<QueueConsumer>>> RedisQueue::create_consumer(std::string consumer_id) {
    if (auto ok = check_name(name_); !ok) co_return fail(std::move(ok.error()));
    auto c = client_->connect();
    if (!c) co_return fail(std::move(c.error()));
    (void)consumer_id;  // each consumer object is an owner of its own
    auto consumer = std::make_unique<RedisConsumer>(name_, client_, std::move(*c), options_);
    auto r = co_await consumer->start();
    if (!r) co_return fail(std::move(r.error()));
    co_return std::unique_ptr<QueueConsumer>(std::move(consumer));
}

Async<Result<QueueStats>> RedisQueue::get_stats() {
    if (auto ok = check_name(name_); !ok) co_return fail(std::move(ok.error()));
    auto r = co_await one_off(*client_, args("LLEN", name_));
    if (!r) co_return fail(std::move(r.error()));
    if ((*r)->type != REDIS_REPLY_INTEGER) co_return fail(Error::from_redis("Unexpected reply to LLEN"));
    QueueStats s;
    s.queue_name = name_;
    s.message_count = static_cast<uint64_t>((*r)->integer);
    co_return s;
}

Async<Result<>> RedisQueue::purge() {
    if (auto ok = check_name(name_); !ok) co_return fail(std::move(ok.error()));
    auto r = co_await one_off(*client_, args("DEL", name_));
    if (!r) co_return fail(std::move(r.error()));
    co_return Result<>{};
}

Async<Result<>> RedisQueue::del() {
    if (auto ok = check_name(name_); !ok) co_return fail(std::move(ok.error()));
    auto r = co_await one_off(*client_, args("EVAL", std::string(kDeleteScript), "3", owners_key(name_), name_,
                                             dead_letter_key(name_), processing_key(name_, ""), lease_key(name_, "")));
    if (!r) co_return fail(std::move(r.error()));
    co_return Result<>{};
}

std::string redis_consumer_owner(const QueueConsumer& consumer) {
    auto* c = dynamic_cast<const RedisConsumer*>(&consumer);
    return c ? c->owner() : std::string();
}

}  // namespace zorv::queue
