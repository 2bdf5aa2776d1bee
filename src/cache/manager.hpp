// The cache manager: values kept as JSON text in a backend, every step
// reported through the logging facade, changes announced as events.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.hpp"
#include "cache/codec.hpp"
#include "cache/events.hpp"
#include "core/facade.hpp"

namespace zorv::cache {

inline constexpr std::string_view kManagerTarget = "zorv::cache::manager";
inline constexpr size_t kEventCapacity = 100;

// Copies share the backend and the event channel.
class CacheManager {
public:
    explicit CacheManager(CacheHandle backend);

    // Asynchronous operations. `T` names the value type; a text is stored as
    // its JSON string literal.
    template <class T = nlohmann::json>
    Async<Result<std::optional<T>>> get(std::string key) {
        get_begin(key);
        auto found = get_end(key, co_await backend_->get(key));
        co_return decode_found<T>(std::move(found));
    }

    template <class T>
    Async<Result<>> set(std::string key, T value, Ttl ttl) {
        set_begin(key, ttl);
        auto text = codec::encode(value);
        if (!text) co_return fail(std::move(text.error()));
        auto r = co_await backend_->set(key, std::move(*text), ttl);
        co_return set_end(key, std::move(r));
    }

    Async<Result<bool>> del(std::string key);
    Async<bool> exists(std::string key);
    Async<Result<>> clear();
    Async<CacheStats> stats();
    Async<Result<uint64_t>> cleanup_expired();

    // The same operations as plain calls, for a backend that never waits
    // (`immediate()`); results, records and events are those of the above.
    bool immediate() const { return immediate_ != nullptr; }

    // The value is read from the backend's own text, held by a shared
    // reference and decoded outside the backend's lock: no copy on the way.
    template <class T = nlohmann::json>
    Result<std::optional<T>> get_now(std::string_view key) {
        get_begin(key);
        return decode_found<T>(get_end(key, immediate_->get_shared_now(key)));
    }

    template <class T>
    Result<> set_now(std::string_view key, const T& value, Ttl ttl) {
        set_begin(key, ttl);
        auto text = codec::encode(value);
        if (!text) return fail(std::move(text.error()));
        return set_end(key, immediate_->set_now(key, std::move(*text), ttl));
    }

    Result<bool> del_now(std::string_view key);
    bool exists_now(std::string_view key);
    Result<> clear_now();
    CacheStats stats_now();
    Result<uint64_t> cleanup_expired_now();

    void publish_event(CacheEvent event);

    // What the channel still holds, oldest first, and how many were sent.
    std::vector<CacheEvent> held_events() const { return channel_->held(); }
    uint64_t events_sent() const { return channel_->sent(); }

    const CacheHandle& backend() const { return backend_; }

private:
    // `found` holds an optional text or a SharedText, null when missed.
    template <class T, class Found>
    static Result<std::optional<T>> decode_found(Result<Found> found) {
        if (!found) return fail(std::move(found.error()));
        if (!*found) return std::optional<T>();
        auto value = codec::decode<T>(std::string_view(**found));
        if (!value) return fail(std::move(value.error()));
        return std::optional<T>(std::move(*value));
    }

    // publish_event(CacheEvent::invalidate(key)) without building the event:
    // the channel's slot takes a copy of the key.
    void publish_invalidate(std::string_view key);

    // The steps around each backend call, shared by both forms. Those of get
    // and set test the facade's level here and leave the records to calls
    // made only when they are wanted: the hot path makes no call for them.
    void get_begin(std::string_view key) {
        if (facade::enabled(facade::Level::Debug)) log_get_begin(key);
    }
    template <class Found>
    Result<Found> get_end(std::string_view key, Result<Found> r) {
        if (r && facade::enabled(facade::Level::Debug)) log_get_end(key, static_cast<bool>(*r));
        return r;
    }
    void set_begin(std::string_view key, Ttl ttl) {
        if (facade::enabled(facade::Level::Debug)) log_set_begin(key, ttl);
    }
    Result<> set_end(std::string_view key, Result<> r) {
        if (facade::enabled(r ? facade::Level::Debug : facade::Level::Error)) log_set_end(key, r);
        publish_invalidate(key);
        return r;
    }
    [[gnu::cold]] static void log_get_begin(std::string_view key);
    [[gnu::cold]] static void log_get_end(std::string_view key, bool hit);
    [[gnu::cold]] static void log_set_begin(std::string_view key, Ttl ttl);
    [[gnu::cold]] static void log_set_end(std::string_view key, const Result<>& r);
    void del_begin(std::string_view key);
    Result<bool> del_end(std::string_view key, Result<bool> r);
    void clear_begin();
    Result<> clear_end(Result<> r);
    CacheStats stats_end(CacheStats s);
    Result<uint64_t> cleanup_end(Result<uint64_t> r);

    CacheHandle backend_;
    ImmediateCache* immediate_;
    std::shared_ptr<Broadcast<CacheEvent>> channel_;
};

}  // namespace zorv::cache
