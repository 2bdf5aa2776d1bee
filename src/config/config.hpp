// A flat map from dotted text keys to text values, with typed reads that
// yield nothing for a missing or unparsable value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zorv {

class Config {
public:
    void set(std::string key, std::string value);
    std::optional<std::string> get(std::string_view key) const;
    bool contains(std::string_view key) const;

    // Typed reads trim Unicode white space first.
    std::optional<bool> get_bool(std::string_view key) const;
    std::optional<uint64_t> get_u64(std::string_view key) const;
    std::optional<uint64_t> get_usize(std::string_view key) const { return get_u64(key); }
    std::optional<float> get_f32(std::string_view key) const;
    std::optional<double> get_f64(std::string_view key) const;

    std::vector<std::string> keys() const;
    std::vector<std::string> values() const;
    size_t len() const { return map_.size(); }

private:
    std::unordered_map<std::string, std::string> map_;
};

}  // namespace zorv
