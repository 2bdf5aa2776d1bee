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
#include "core/per_process.hpp"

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

// Moving elements out of a processing list. A list has no index: finding an
// element means passing every element between it and an end. Each call is
// bounded, however long the list and whichever elements are wanted:
//  - in place (kMoveScript): each wanted element is looked for from the tail
//    (LPOS) and taken out (LREM) where it is; cheap per element passed, but
//    paid again for every wanted element, so it suits a few elements, or
//    elements near the tail;
//  - by walking (kWalkScript): the list is read once from the tail in blocks
//    and the wanted elements are picked out; each element passed is copied
//    out and back. A search that outgrows one call moves the elements it has
//    passed from the tail to the head (a rotation that keeps their order) so
//    that the next call goes on where this one stopped.
// While rotated, the list is H ++ M where M ++ H is its order: the caller
// keeps the size of H and undoes the rotation at the end (kRotateScript).
// Scripts, not MULTI: EXEC runs the commands after a failed one. The push to
// the destination comes first: it is the one write another client can make
// fail (a key of another type), and then nothing has left the processing
// list. The later writes are to the processing list itself, a list, and past
// a script's first write the server refuses nothing for memory.
// An element no longer parked (a sweep took it back) is not pushed again.
//
// In place, for the pairs in order, while each lies within 64 * len / n of
// the tail (n pairs wanted, len elements): moving n elements from depth d
// passes about n * d elements, and copying an element out and back, as a
// walk does, costs as much as passing 64 or more (measured: 60 for small
// elements, 200 for 4 kB ones). The call stops when its visit budget (at
// least one pass over the list) is spent. Returns {pairs settled, the new
// size of H, 1 when the rest should be walked}.
// KEYS: lease, owners set, processing list, destination.
// ARGV: owner, lease in milliseconds, LPUSH or RPUSH, the newest elements
// the destination keeps (0: all), visit budget, size of H, then pairs: the
// element as parked, the element as pushed, empty when unchanged (a message
// is never empty).
const std::string kMoveScript = std::string(kRenewLines) + R"lua(
local len = redis.call('LLEN', KEYS[3])
local budget = math.max(tonumber(ARGV[5]), 2 * len, 2)
local h = tonumber(ARGV[6])
local n = (#ARGV - 6) / 2
local deep = 64 * math.max(1, math.floor(len / n))
local done, used, walk = 0, 0, 0
while done < n do
  local room = math.floor((budget - used) / 2)
  local limit = math.min(deep, room)
  if limit < 1 then break end
  local parked = ARGV[7 + 2 * done]
  local at = redis.call('LPOS', KEYS[3], parked, 'RANK', -1, 'MAXLEN', limit)
  if at then
    local pushed = ARGV[8 + 2 * done]
    if pushed == '' then pushed = parked end
    redis.call(ARGV[3], KEYS[4], pushed)
    redis.call('LREM', KEYS[3], -1, parked)
    used = used + 2 * (len - at)
    len = len - 1
    if at < h then h = h - 1 end
  elseif limit >= len then
    used = used + len
  else
    if deep <= room then walk = 1 end
    break
  end
  done = done + 1
end
if done > 0 and ARGV[4] ~= '0' then redis.call('LTRIM', KEYS[4], -tonumber(ARGV[4]), -1) end
return {done, h, walk}
)lua";

// By walking, from the tail: first the elements set aside by the call before
// (found, waiting for an earlier pair), then elements not yet looked at, up
// to the byte budget (each element counts 256 bytes more; at least one).
// The pairs go out in their order as far as every one before was found;
// found ones behind a missing one are set aside at the tail. Once every
// wanted element is found, or every element looked at (what is missing is no
// longer parked), the search is over and the elements passed go back where
// they were; otherwise they go to the head. A walk that passes all of M goes
// on into H, which then becomes M, the list being in its order again.
// Returns {pairs settled, elements set aside, elements still to look at, the
// new size of H}.
// KEYS: as kMoveScript. ARGV: owner, lease in milliseconds, LPUSH or RPUSH,
// keep, byte budget, size of H, elements set aside (-1: a new search),
// elements still to look at, then pairs as for kMoveScript.
const std::string kWalkScript = std::string(kRenewLines) + R"lua(
local P, D = KEYS[3], KEYS[4]
local budget, h, aside, unexplored = tonumber(ARGV[5]), tonumber(ARGV[6]), tonumber(ARGV[7]), tonumber(ARGV[8])
local len = redis.call('LLEN', P)
if aside < 0 then aside, unexplored = 0, len end
local mlen = len - h - aside
local parked, pushed, need = {}, {}, {}
for i = 9, #ARGV, 2 do
  local e = ARGV[i]
  parked[#parked + 1] = e
  if ARGV[i + 1] == '' then pushed[#pushed + 1] = e else pushed[#pushed + 1] = ARGV[i + 1] end
  need[e] = (need[e] or 0) + 1
end
local walked, hit, found = {}, {}, 0
local fresh, bytes, seen, exhausted = 0, 0, 0, false
local block = 16
while found < #parked do
  local got = redis.call('LRANGE', P, -(#walked + block), -(#walked + 1))
  local stop = false
  for j = #got, 1, -1 do
    local e = got[j]
    if #walked >= aside then
      if fresh >= unexplored then exhausted = true end
      if exhausted or (fresh > 0 and bytes + #e + 256 > budget) then stop = true break end
      fresh = fresh + 1
      bytes = bytes + #e + 256
    end
    walked[#walked + 1] = e
    seen = seen + #e + 256
    if (need[e] or 0) > 0 then
      need[e] = need[e] - 1
      hit[#walked] = true
      found = found + 1
      if found == #parked then stop = true break end
    end
  end
  if stop then break end
  if #got < block then exhausted = true break end
  block = math.max(16, math.min(1024, math.floor((budget - bytes) * #walked / seen) + 1))
end
local over = exhausted or found == #parked
local count, used = {}, {}
for k = 1, #walked do if hit[k] then count[walked[k]] = (count[walked[k]] or 0) + 1 end end
local out, settled = {}, 0
for i = 1, #parked do
  local e = parked[i]
  if (count[e] or 0) > (used[e] or 0) then
    used[e] = (used[e] or 0) + 1
    out[#out + 1] = pushed[i]
  elseif not over then
    break
  end
  settled = i
end
local wrapped = #walked > aside + mlen
local head, tail, still, from_h = {}, {}, 0, 0
for k = 1, #walked do
  local e = walked[k]
  if hit[k] and (used[e] or 0) > 0 then
    used[e] = used[e] - 1
  elseif hit[k] then
    still = still + 1
    tail[#tail + 1] = e
  elseif over and not wrapped then
    tail[#tail + 1] = e
  else
    head[#head + 1] = e
    if k > aside + mlen then from_h = from_h + 1 end
  end
end
if wrapped then h = from_h else h = h + #head end
for i = 1, #out, 1000 do redis.call(ARGV[3], D, unpack(out, i, math.min(i + 999, #out))) end
if #out > 0 and ARGV[4] ~= '0' then redis.call('LTRIM', D, -tonumber(ARGV[4]), -1) end
for i = 1, #head, 1000 do redis.call('LPUSH', P, unpack(head, i, math.min(i + 999, #head))) end
if #walked > 0 then redis.call('LTRIM', P, 0, -(#walked + 1)) end
for i = #tail, 1, -1000 do
  local slice = {}
  for k = i, math.max(1, i - 999), -1 do slice[#slice + 1] = tail[k] end
  redis.call('RPUSH', P, unpack(slice))
end
return {settled, still, unexplored - fresh, h}
)lua";

// Undoes a rotation a piece at a time: H to the tail, or the end of M to the
// head, whichever is shorter, up to the byte budget (at least one element);
// the copies are pushed before the originals are trimmed. Returns the new
// size of H, 0 once the list is in its order.
// KEYS: lease, owners set, processing list. ARGV: owner, lease in
// milliseconds, size of H, byte budget.
const std::string kRotateScript = std::string(kRenewLines) + R"lua(
local P = KEYS[3]
local len = redis.call('LLEN', P)
local h = tonumber(ARGV[3])
if h <= 0 or h >= len then return 0 end
local budget = tonumber(ARGV[4])
local from_head = h <= len - h
local want = h
if not from_head then want = len - h end
local took, bytes, block = {}, 0, 16
while #took < want do
  local n = math.min(block, want - #took)
  local got
  if from_head then got = redis.call('LRANGE', P, #took, #took + n - 1)
  else got = redis.call('LRANGE', P, -(#took + n), -(#took + 1)) end
  local stop = false
  for j = 1, #got do
    local e = got[j]
    if not from_head then e = got[#got + 1 - j] end
    if #took > 0 and bytes + #e + 256 > budget then stop = true break end
    took[#took + 1] = e
    bytes = bytes + #e + 256
  end
  if stop or #got < n then break end
  block = math.max(16, math.min(1024, math.floor((budget - bytes) * #took / bytes) + 1))
end
if from_head then
  for i = 1, #took, 1000 do redis.call('RPUSH', P, unpack(took, i, math.min(i + 999, #took))) end
  redis.call('LTRIM', P, #took, -1)
  return h - #took
end
for i = 1, #took, 1000 do redis.call('LPUSH', P, unpack(took, i, math.min(i + 999, #took))) end
redis.call('LTRIM', P, 0, -(#took + 1))
if h + #took >= len then return 0 end
return h + #took
)lua";

// A page of a processing list H ++ U ++ T, read from the tail end of U (the
// elements not yet looked at; T holds those looked at) in blocks: as many
// elements as fit in `bytes` (each counts 256 more), at least one. The first
// element of the reply is the number of elements of U left behind the page.
// KEYS: processing list. ARGV: size of H, size of U (-1: all but H), bytes.
constexpr std::string_view kPageScript = R"lua(
local len = redis.call('LLEN', KEYS[1])
local h, u, bytes = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
if u < 0 or u > len - h then u = math.max(0, len - h) end
local skip = len - h - u
local out, size, block = {0}, 0, 16
while #out - 1 < u do
  local taken = #out - 1
  local n = math.min(block, u - taken)
  local got = redis.call('LRANGE', KEYS[1], -(skip + taken + n), -(skip + taken + 1))
  if #got == 0 then break end
  for j = #got, 1, -1 do
    local e = got[j]
    if #out > 1 and size + #e + 256 > bytes then
      out[1] = u - (#out - 1)
      return out
    end
    out[#out + 1] = e
    size = size + #e + 256
  end
  block = math.max(16, math.min(1024, math.floor((bytes - size) * (#out - 1) / size) + 1))
end
out[1] = u - (#out - 1)
return out
)lua";

// (element as parked, element as pushed or empty when unchanged).
using Moves = std::vector<std::pair<std::string, std::string>>;

// What an element costs a call on top of its bytes (the scripts count it
// too): moving many small elements costs more than their bytes say.
constexpr size_t kElementWeight = 256;

// The integers of a script's array reply of `n`.
Result<std::vector<long long>> integers(const redisReply* r, size_t n, std::string_view script) {
    if (r->type != REDIS_REPLY_ARRAY || r->elements != n)
        return fail(Error::from_redis("Unexpected reply to the " + std::string(script) + " script"));
    std::vector<long long> out;
    for (size_t i = 0; i < n; ++i) {
        if (r->element[i]->type != REDIS_REPLY_INTEGER || r->element[i]->integer < 0)
            return fail(Error::from_redis("Unexpected reply to the " + std::string(script) + " script"));
        out.push_back(r->element[i]->integer);
    }
    return out;
}

std::vector<std::string> sweep_command(const std::string& queue) {
    return args("EVAL", std::string(kSweepScript), "2", owners_key(queue), queue, processing_key(queue, ""),
                lease_key(queue, ""));
}

// A connection for the life of its owner, behind an async mutex so that
// commands take turns. A connection that failed, or none yet, is opened on
// next use.
class ConnectionSlot {
public:
    explicit ConnectionSlot(std::shared_ptr<RedisClient> client, std::unique_ptr<RedisConnection> first = nullptr)
        : client_(std::move(client)), current_(first.get()), conn_(std::move(first)) {}

    // In a forked child, on the parent's slot (see PerProcess): the lock is
    // left alone, a coroutine of the parent may hold it; the connection's
    // descriptor is closed.
    void drop_inherited() noexcept {
        if (RedisConnection* c = current_.load(std::memory_order_acquire)) c->drop_inherited();
    }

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
            // Shown before the connection it replaces goes, so that a child
            // forked meanwhile finds one that is still there.
            current_.store(fresh->get(), std::memory_order_release);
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
    // The connection in conn_, readable without the lock.
    std::atomic<RedisConnection*> current_;
    AsyncRwLock<std::unique_ptr<RedisConnection>> conn_;
    bool reopened_ = false;  // guarded by conn_
};

class RedisProducer final : public QueueProducer {
public:
    RedisProducer(std::string queue, std::shared_ptr<RedisClient> client, std::unique_ptr<RedisConnection> conn)
        : queue_(std::move(queue)), client_(client), slot_(std::move(client), std::move(conn)) {}

    Async<Result<>> send(QueueMessage message) override {
        Commands cmd;
        cmd.push_back(args("RPUSH", queue_, to_json(message)));
        auto r = co_await slot().run(std::move(cmd));
        if (!r) co_return fail(std::move(r.error()));
        co_return Result<>{};
    }

    // One RPUSH per message, each reply awaited before the next; the first
    // failure ends the batch with the earlier messages pushed.
    Async<Result<>> send_batch(std::vector<QueueMessage> messages) override {
        if (messages.empty()) co_return Result<>{};
        ConnectionSlot& slot = this->slot();
        auto g = co_await slot.lock();
        if (!g) co_return fail(std::move(g.error()));
        for (const auto& m : messages) {
            auto c = slot.ready(*g);
            if (!c) co_return fail(std::move(c.error()));
            Commands cmd;
            cmd.push_back(args("RPUSH", queue_, to_json(m)));
            auto r = co_await (*c)->exchange(std::move(cmd));
            if (!r) co_return fail(std::move(r.error()));
        }
        co_return Result<>{};
    }

private:
    // This process's connection: a forked child opens its own.
    ConnectionSlot& slot() {
        return slot_.get([this] { return ConnectionSlot(client_); });
    }

    std::string queue_;
    std::shared_ptr<RedisClient> client_;
    PerProcess<ConnectionSlot> slot_;
};

// A consumer as one process sees it: an owner of the queue with its own
// token, processing list, lease and connection, and the messages it handed
// out.
class ConsumerOwner {
public:
    ConsumerOwner(std::string queue, std::shared_ptr<RedisClient> client, std::unique_ptr<RedisConnection> conn,
                  RedisQueueOptions options)
        : queue_(std::move(queue)),
          owner_(new_message_id()),
          processing_(processing_key(queue_, owner_)),
          lease_(lease_key(queue_, owner_)),
          options_(options),
          slot_(std::move(client), std::move(conn)) {}

    const std::string& owner() const { return owner_; }

    // In a forked child, on the parent's owner: see ConnectionSlot. What it
    // holds stays the parent's to settle.
    void drop_inherited() noexcept { slot_.drop_inherited(); }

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

    Async<Result<std::optional<QueueMessage>>> receive() {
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
            one.emplace_back(std::move(raw), std::string());
            auto moved = co_await move_in_order(**c, "RPUSH", dead_letter_key(queue_), kDeadLetterLimit, one);
            if (!moved) {
                poison_.insert(std::move(one.front().first));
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

    Async<Result<>> ack(std::string message_id) {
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

    Async<Result<>> nack(std::string message_id) {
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
    // first, each pushed in front of the one after it, in calls of bounded
    // work (one call for an ordinary batch), each with its own reply
    // time-out, however many newer messages stay held. When a call fails,
    // what is still parked is no longer held: the next receive's
    // reconciliation returns it, in its order.
    Async<Result<>> hand_back(std::vector<QueueMessage> messages) {
        std::vector<std::string> ids;
        Moves moves;  // last first
        for (auto it = messages.rbegin(); it != messages.rend(); ++it)
            if (auto raw = held(it->id)) {
                ids.push_back(it->id);
                moves.emplace_back(std::move(*raw), std::string());
            }
        if (moves.empty()) co_return Result<>{};
        auto g = co_await slot_.lock();
        if (!g) co_return fail(std::move(g.error()));
        Result<> r;
        if (auto c = slot_.ready(*g); !c) r = fail(std::move(c.error()));
        else r = co_await move_in_order(**c, "LPUSH", queue_, 0, moves);
        for (size_t i = 0; i < ids.size(); ++i) forget(ids[i], moves[i].first);
        if (!r) {
            unsure_ = true;
            co_return fail(std::move(r.error()));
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

    // kMoveScript or kWalkScript with its state arguments and pairs [from, end).
    std::vector<std::string> move_command(const std::string& script, std::string_view push, const std::string& to,
                                          size_t keep, std::vector<std::string> state, const Moves& pairs, size_t from,
                                          size_t end) const {
        auto cmd = args("EVAL", script, "4", lease_, owners_key(queue_), processing_, to, owner_,
                        std::to_string(kConsumerLease.count()), push, std::to_string(keep));
        cmd.reserve(cmd.size() + state.size() + 2 * (end - from));
        for (auto& a : state) cmd.push_back(std::move(a));
        for (size_t i = from; i < end; ++i) {
            cmd.push_back(pairs[i].first);
            cmd.push_back(pairs[i].second);
        }
        return cmd;
    }

    // The pairs' elements out of the processing list to `to`, in the pairs'
    // order, in pieces of at most `move_bytes` (an element above it goes
    // alone), each piece in place while that stays cheap, else walked
    // (see the scripts). `rotated` is the size of the list's rotated head,
    // before and after; it is exact while every call got its reply.
    Async<Result<>> move_out(RedisConnection& conn, std::string_view push, const std::string& to, size_t keep,
                             const Moves& pairs, size_t& rotated) {
        const size_t bound = options_.move_bytes;
        for (size_t done = 0; done < pairs.size();) {
            size_t end = done, bytes = 0;
            do {
                bytes += pairs[end].first.size() + kElementWeight;
                ++end;
            } while (end < pairs.size() && bytes + pairs[end].first.size() + kElementWeight <= bound);
            bool walk = false;
            while (done < end && !walk) {
                Commands cmd;
                cmd.push_back(move_command(kMoveScript, push, to, keep,
                                           args(std::to_string(bound / 16), std::to_string(rotated)), pairs, done, end));
                auto r = co_await conn.exchange(std::move(cmd));
                if (!r) co_return fail(std::move(r.error()));
                auto v = integers(r->front().get(), 3, "move");
                if (!v) co_return fail(std::move(v.error()));
                const auto settled = static_cast<size_t>((*v)[0]);
                if (settled > end - done || (settled == 0 && (*v)[2] == 0))
                    co_return fail(Error::from_redis("Unexpected reply to the move script"));
                done += settled;
                rotated = static_cast<size_t>((*v)[1]);
                walk = (*v)[2] == 1;
            }
            long long aside = -1, unexplored = 0;
            while (done < end) {
                Commands cmd;
                cmd.push_back(move_command(kWalkScript, push, to, keep,
                                           args(std::to_string(bound), std::to_string(rotated), std::to_string(aside),
                                                std::to_string(unexplored)),
                                           pairs, done, end));
                auto r = co_await conn.exchange(std::move(cmd));
                if (!r) co_return fail(std::move(r.error()));
                auto v = integers(r->front().get(), 4, "walk");
                if (!v) co_return fail(std::move(v.error()));
                const auto settled = static_cast<size_t>((*v)[0]);
                // Each call settles a pair or looks at an element more.
                if (settled > end - done || (settled == 0 && aside >= 0 && (*v)[2] >= unexplored))
                    co_return fail(Error::from_redis("Unexpected reply to the walk script"));
                done += settled;
                aside = (*v)[1];
                unexplored = (*v)[2];
                rotated = static_cast<size_t>((*v)[3]);
            }
        }
        co_return Result<>{};
    }

    // Puts a rotated processing list back in its order, in bounded calls.
    Async<Result<>> unrotate(RedisConnection& conn, size_t rotated) {
        while (rotated > 0) {
            Commands cmd;
            cmd.push_back(args("EVAL", kRotateScript, "3", lease_, owners_key(queue_), processing_, owner_,
                               std::to_string(kConsumerLease.count()), std::to_string(rotated),
                               std::to_string(options_.move_bytes)));
            auto r = co_await conn.exchange(std::move(cmd));
            if (!r) co_return fail(std::move(r.error()));
            const redisReply* next = r->front().get();
            if (next->type != REDIS_REPLY_INTEGER || next->integer < 0 ||
                static_cast<unsigned long long>(next->integer) == rotated)
                co_return fail(Error::from_redis("Unexpected reply to the rotate script"));
            rotated = static_cast<size_t>(next->integer);
        }
        co_return Result<>{};
    }

    // move_out from a list in its order, which it is left in again. Whether
    // the elements moved is the result: when only putting the order back
    // fails (the connection went), the elements still parked stay, rotated,
    // which changes only the order a sweep would return them in.
    Async<Result<>> move_in_order(RedisConnection& conn, std::string_view push, const std::string& to, size_t keep,
                                  const Moves& pairs) {
        size_t rotated = 0;
        Result<> r = co_await move_out(conn, push, to, keep, pairs, rotated);
        if (rotated > 0) {
            Result<> back = co_await unrotate(conn, rotated);
            (void)back;
        }
        co_return r;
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
        size_t rotated = 0;
        long long unread = -1;  // elements not yet read, all at first
        Result<> out;
        for (;;) {
            Commands page;
            page.push_back(args("EVAL", std::string(kPageScript), "1", processing_, std::to_string(rotated),
                                std::to_string(unread), std::to_string(options_.move_bytes)));
            auto r = co_await conn.exchange(std::move(page));
            if (!r) {
                out = fail(std::move(r.error()));
                break;
            }
            const redisReply* all = r->front().get();
            if (all->type != REDIS_REPLY_ARRAY || all->elements == 0 || all->element[0]->type != REDIS_REPLY_INTEGER ||
                all->element[0]->integer < 0 || (unread >= 0 && all->element[0]->integer >= unread)) {
                out = fail(Error::from_redis("Unexpected reply to the processing list's page"));
                break;
            }
            unread = all->element[0]->integer;
            Moves orphans;  // last first
            bool shape = true;
            for (size_t i = 1; i < all->elements && shape; ++i) {
                const redisReply* e = all->element[i];
                if (e->type != REDIS_REPLY_STRING) {
                    shape = false;
                    break;
                }
                std::string raw(e->str, e->len);
                if (auto it = mine.find(raw); it != mine.end()) {
                    mine.erase(it);
                } else if (auto p = aside.find(raw); p != aside.end()) {
                    still_aside.insert(aside.extract(p));
                } else {
                    orphans.emplace_back(std::move(raw), std::string());
                }
            }
            r = Result<std::vector<RedisReply>>{};  // the page's memory, before the move
            if (!shape) {
                out = fail(Error::from_redis("Unexpected reply to the processing list's page"));
                break;
            }
            if (!orphans.empty()) {
                out = co_await move_out(conn, "LPUSH", queue_, 0, orphans, rotated);
                if (!out) break;
            }
            if (unread == 0) break;
        }
        if (rotated > 0) {
            Result<> back = co_await unrotate(conn, rotated);
            (void)back;
        }
        if (!out) co_return out;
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
        auto g = co_await slot_.lock();
        if (!g) co_return fail(std::move(g.error()));
        auto c = slot_.ready(*g);
        if (!c) co_return fail(std::move(c.error()));
        co_return co_await move_in_order(**c, "RPUSH", queue_, 0, one);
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

// A forked child that uses a consumer made before the fork becomes an owner
// of its own on first use: it shares neither the parent's connection nor its
// processing list, so neither process can take the other's replies or hand
// back what the other is working on.
class RedisConsumer final : public QueueConsumer {
public:
    RedisConsumer(std::string queue, std::shared_ptr<RedisClient> client, std::unique_ptr<RedisConnection> conn,
                  RedisQueueOptions options)
        : queue_(queue), client_(client), options_(options),
          owner_(std::move(queue), std::move(client), std::move(conn), options) {}

    const std::string& owner() const { return owner_in_process().owner(); }

    Async<Result<>> start() { return owner_in_process().start(); }

    Async<Result<std::optional<QueueMessage>>> receive() override {
        if (paused()) return none();
        return owner_in_process().receive();
    }
    Async<Result<>> ack(std::string message_id) override { return owner_in_process().ack(std::move(message_id)); }
    Async<Result<>> nack(std::string message_id) override { return owner_in_process().nack(std::move(message_id)); }
    Async<Result<>> hand_back(std::vector<QueueMessage> messages) override {
        return owner_in_process().hand_back(std::move(messages));
    }

private:
    static Async<Result<std::optional<QueueMessage>>> none() { co_return std::optional<QueueMessage>{}; }

    ConsumerOwner& owner_in_process() const {
        return owner_.get([this] { return ConsumerOwner(queue_, client_, nullptr, options_); });
    }

    std::string queue_;
    std::shared_ptr<RedisClient> client_;
    RedisQueueOptions options_;
    mutable PerProcess<ConsumerOwner> owner_;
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
