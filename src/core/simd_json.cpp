#include "core/simd_json.hpp"

#include <algorithm>
#include <cstring>

namespace zorv::json_text {

namespace {
// A parser grown past this by one very large document is let go before the
// next one.
constexpr std::size_t kKeepCapacity = std::size_t{16} << 20;
}  // namespace

simdjson::error_code PaddedParser::parse(std::string_view data, bool padded, simdjson::dom::element& out) {
    if (!ready_ || capacity_ > kKeepCapacity) {
        parser_ = simdjson::dom::parser();
        buffer_.reset();
        capacity_ = 0;
        if (parser_.allocate(4096, max_depth_)) return simdjson::MEMALLOC;
        ready_ = true;
    }
    if (padded) return parser_.parse(data.data(), data.size(), false).get(out);
    // An empty first document still needs the padding to parse from.
    if (!buffer_ || data.size() > capacity_) {
        std::size_t want = std::max(data.size(), capacity_ * 2);
        buffer_.reset(new char[want + simdjson::SIMDJSON_PADDING]);
        capacity_ = want;
    }
    std::memcpy(buffer_.get(), data.data(), data.size());
    std::memset(buffer_.get() + data.size(), 0, simdjson::SIMDJSON_PADDING);
    return parser_.parse(buffer_.get(), data.size(), false).get(out);
}

}  // namespace zorv::json_text
