// A flat map from dotted text keys to text values, with typed reads that
// yield nothing for a missing or unparsable value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
    size_t len() const { return map_.size(); }

    const Map& entries() const { return map_; }
    void swap(Config& other) noexcept { map_.swap(other.map_); }

private:
    Map map_;
};

}  // namespace zorv
