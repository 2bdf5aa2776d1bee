#include "config/config.hpp"

#include "config/text.hpp"

namespace zorv {

const Config::Map& Config::entries() const {
    static const Map empty;
    return map_ ? *map_ : empty;
}

void Config::set(std::string key, std::string value) {
    // A copy may share the entries: change a map of our own. A count read
    // stale only costs a needless copy.
    if (!map_)
        map_ = std::make_shared<Map>();
    else if (map_.use_count() > 1)
        map_ = std::make_shared<Map>(*map_);
    map_->insert_or_assign(std::move(key), std::move(value));
}

void Config::reserve(size_t n) {
    if (!map_ || map_.use_count() > 1) map_ = map_ ? std::make_shared<Map>(*map_) : std::make_shared<Map>();
    map_->reserve(n);
}

std::optional<std::string> Config::get(std::string_view key) const {
    const Map& m = entries();
    auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

bool Config::contains(std::string_view key) const { return entries().contains(key); }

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
    return typed_read(entries(), key, config_text::parse_bool);
}

std::optional<uint64_t> Config::get_u64(std::string_view key) const {
    return typed_read(entries(), key, config_text::parse_u64);
}

std::optional<float> Config::get_f32(std::string_view key) const {
    return typed_read(entries(), key, config_text::parse_f32);
}

std::optional<double> Config::get_f64(std::string_view key) const {
    return typed_read(entries(), key, config_text::parse_f64);
}

std::vector<std::string> Config::keys() const {
    std::vector<std::string> out;
    out.reserve(len());
    for (const auto& [k, v] : entries()) out.push_back(k);
    return out;
}

std::vector<std::string> Config::values() const {
    std::vector<std::string> out;
    out.reserve(len());
    for (const auto& [k, v] : entries()) out.push_back(v);
    return out;
}

}  // namespace zorv
