// Helpers shared by the cache tests.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cache/backends/memory.hpp"
#include "core/async.hpp"
#include "core/facade.hpp"

namespace zorv::cache::testing {

// A backend over a real in-process cache that can be told to fail, to report
// chosen statistics, and that counts the calls it gets. It offers no plain
// calls, so managers over it take the asynchronous road.
class ScriptedCache final : public Cache {
public:
    std::shared_ptr<MemoryCache> inner = std::make_shared<MemoryCache>();
    std::optional<Error> fail_with;              // every fallible operation fails
    std::optional<std::string> fail_key;         // only operations on this key fail
    bool fail_keys = false;                      // keys() fails
    std::optional<CacheStats> scripted_stats;
    int calls = 0;

    Async<Result<std::optional<std::string>>> get(std::string key) override {
        ++calls;
        if (auto e = failure(key)) co_return fail(*e);
        co_return inner->get_now(key);
    }
    Async<Result<>> set(std::string key, std::string value, Ttl ttl) override {
        ++calls;
        if (auto e = failure(key)) co_return fail(*e);
        co_return inner->set_now(key, std::move(value), ttl);
    }
    Async<Result<bool>> del(std::string key) override {
        ++calls;
        if (auto e = failure(key)) co_return fail(*e);
        co_return inner->del_now(key);
    }
    Async<Result<>> clear() override {
        ++calls;
        if (fail_with) co_return fail(*fail_with);
        co_return inner->clear_now();
    }
    Async<CacheStats> stats() override {
        ++calls;
        co_return scripted_stats ? *scripted_stats : inner->stats_now();
    }
    Async<Result<uint64_t>> cleanup_expired() override {
        ++calls;
        if (fail_with) co_return fail(*fail_with);
        co_return inner->cleanup_expired_now();
    }
    Async<bool> exists(std::string key) override {
        ++calls;
        co_return inner->exists_now(key);
    }
    Async<Result<std::vector<std::string>>> keys() override {
        ++calls;
        if (fail_keys) co_return fail(Error::redis("keys refused"));
        co_return inner->keys_now();
    }

private:
    std::optional<Error> failure(const std::string& key) const {
        if (fail_with) return fail_with;
        if (fail_key && *fail_key == key) return Error::redis("refused " + key);
        return std::nullopt;
    }
};

// Captures what reaches the logging facade while it lives.
class CapturedLog {
public:
    struct Record {
        facade::Level level;
        std::string target, message;
    };

    CapturedLog() {
        facade::set_sink(
            [this](facade::Level l, std::string_view t, std::string_view m) {
                std::lock_guard lock(mutex_);
                records_.push_back({l, std::string(t), std::string(m)});
            },
            facade::Level::Debug);
    }
    ~CapturedLog() { facade::set_sink({}, facade::Level::Off); }

    std::vector<Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (auto& r : records()) out.push_back(r.message);
        return out;
    }
    void reset() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

template <class T>
T run(Async<T> op) {
    return run_blocking(std::move(op));
}

}  // namespace zorv::cache::testing
