// A flat map from dotted text keys to text values, with typed reads that
// yield nothing for a missing or unparsable value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorv {

// The texts live in blocks of their own, indexed by an open-addressing table:
// a load of many keys costs no allocation per key. Copies share the entries
// until one of them is changed (the loaded map is handed out as copies).
class Config {
    struct Store;

public:
    using Entry = std::pair<std::string_view, std::string_view>;

    void set(std::string_view key, std::string_view value);
    std::optional<std::string> get(std::string_view key) const;
    bool contains(std::string_view key) const;
    // Room for `n` entries in all, and `bytes` more of key and value text, so
    // that a load neither rehashes nor allocates as it goes.
    void reserve(size_t n, size_t bytes = 0);

    // Many entries stored at once (a file being read): add() appends without
    // looking the key up, and the map is indexed when the batch ends; a key
    // added again keeps its first place and takes the last value, as with
    // set(). Nothing else touches the map while the batch lives. Its calls
    // come per entry from inside the library, never through the symbol table.
    class [[gnu::visibility("hidden")]] Batch {
    public:
        explicit Batch(Config& map);
        ~Batch();
        Batch(const Batch&) = delete;
        Batch& operator=(const Batch&) = delete;
        void add(std::string_view key, std::string_view value);
        // Room for `n` more entries and `bytes` more text; the index is sized
        // when the batch ends, so that it is fresh in the cache then.
        void reserve(size_t n, size_t bytes);

    private:
        Store& store;
        size_t first;
    };

    // Typed reads trim Unicode white space first.
    std::optional<bool> get_bool(std::string_view key) const;
    std::optional<uint64_t> get_u64(std::string_view key) const;
    std::optional<uint64_t> get_usize(std::string_view key) const { return get_u64(key); }
    std::optional<float> get_f32(std::string_view key) const;
    std::optional<double> get_f64(std::string_view key) const;

    // Both list the entries in the same order while the map is unchanged.
    std::vector<std::string> keys() const;
    std::vector<std::string> values() const;
    size_t len() const;

    // Valid until the map is next changed.
    std::span<const Entry> entries() const;
    void swap(Config& other) noexcept { store_.swap(other.store_); }

private:
    std::optional<std::string_view> find(std::string_view key) const;
    Store& own();

    // Never changed while shared; null for an empty map.
    std::shared_ptr<Store> store_;
};

}  // namespace zorv
