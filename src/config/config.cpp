#include "config/config.hpp"

#include "config/text.hpp"

namespace zorv {

void Config::set(std::string key, std::string value) {
    map_.insert_or_assign(std::move(key), std::move(value));
}

std::optional<std::string> Config::get(std::string_view key) const {
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

bool Config::contains(std::string_view key) const { return map_.contains(key); }

namespace {

template <class F>
auto typed_read(const Config::Map& map, std::string_view key, F parse)
    -> decltype(parse(std::string_view{})) {
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return parse(config_text::trim(it->second));
}

}  // namespace

std::optional<bool> Config::get_bool(std::string_view key) const {
    return typed_read(map_, key, config_text::parse_bool);
}

std::optional<uint64_t> Config::get_u64(std::string_view key) const {
    return typed_read(map_, key, config_text::parse_u64);
}

std::optional<float> Config::get_f32(std::string_view key) const {
    return typed_read(map_, key, config_text::parse_f32);
}

std::optional<double> Config::get_f64(std::string_view key) const {
    return typed_read(map_, key, config_text::parse_f64);
}

std::vector<std::string> Config::keys() const {
    std::vector<std::string> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.push_back(k);
    return out;
}

std::vector<std::string> Config::values() const {
    std::vector<std::string> out;
    out.reserve(map_.size());
    for (const auto& [k, v] : map_) out.push_back(v);
    return out;
}

}  // namespace zorv
