// A flat map from dotted text keys to text values, with typed reads that
// yield nothing for a missing or unparsable value. Copies share the entries
// until one of them is changed: the loaded map is handed out as copies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorv {

// Lets string_view keys look entries up without a copy. Not noexcept on
// purpose: libstdc++ then keeps each entry's hash, so probes compare hashes
// before key bytes.
struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

class Config {
public:
    using Map = std::unordered_map<std::string, std::string, KeyHash, std::equal_to<>>;

    void set(std::string key, std::string value);
    // Room for `n` entries in all, so that a load does not rehash as it goes.
    void reserve(size_t n);
    std::optional<std::string> get(std::string_view key) const;
    bool contains(std::string_view key) const;

    // Typed reads trim Unicode white space first.
    std::optional<bool> get_bool(std::string_view key) const;
    std::optional<uint64_t> get_u64(std::string_view key) const;
    std::optional<uint64_t> get_usize(std::string_view key) const { return get_u64(key); }
    std::optional<float> get_f32(std::string_view key) const;
    std::optional<double> get_f64(std::string_view key) const;

    // Both list the entries in the same order while the map is unchanged.
    std::vector<std::string> keys() const;
    std::vector<std::string> values() const;
    size_t len() const { return map_ ? map_->size() : 0; }

    const Map& entries() const;
    void swap(Config& other) noexcept { map_.swap(other.map_); }

private:
    // Never changed while shared; null for an empty map.
    std::shared_ptr<Map> map_;
};

}  // namespace zorv
