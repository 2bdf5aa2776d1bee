// Reading configuration documents into dotted keys: mappings contribute their
// keys, sequences their indexes, scalars are stored as text under the path.
#pragma once

#include <algorithm>
#include <cstddef>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace zorv {

// Deeper documents are refused: this bounds recursion and catches alias cycles.
inline constexpr int kMaxConfigDepth = 1000;

// Every stored key repeats its whole path, so a small document with a long
// key above a long array could fill memory. The keys and values one text
// stores are bounded by this or a multiple of the text's size, whichever is
// larger.
inline constexpr size_t kMaxFlatBytes = size_t{64} << 20;
inline constexpr size_t kFlatBytesPerTextByte = 16;

inline size_t flat_byte_limit(size_t text_size) {
    return text_size > kMaxFlatBytes / kFlatBytesPerTextByte ? text_size * kFlatBytesPerTextByte : kMaxFlatBytes;
}

// How a reader's walk over a document ended.
enum class Walk { Ok, TooDeep, TooLarge };

inline std::string nesting_message() {
    return "nesting deeper than " + std::to_string(kMaxConfigDepth) + " levels";
}

// What a text may still store.
class FlatBudget {
public:
    explicit FlatBudget(size_t limit = std::numeric_limits<size_t>::max()) : limit_(limit), left_(limit) {}
    bool take(size_t n) {
        if (n > left_) return false;
        left_ -= n;
        return true;
    }
    std::string exceeded() const {
        return "keys and values stored exceed " + std::to_string(limit_) + " bytes";
    }
private:
    size_t limit_, left_;
};

// A walk's end as a reader's result.
inline std::expected<void, std::string> walk_outcome(Walk w, const FlatBudget& budget) {
    switch (w) {
        case Walk::Ok: return {};
        case Walk::TooDeep: return std::unexpected(nesting_message());
        case Walk::TooLarge: return std::unexpected(budget.exceeded());
    }
    return {};
}

// Stores one entry when the budget allows it.
inline bool store(Config& map, FlatBudget& budget, std::string_view key, std::string_view value) {
    if (!budget.take(key.size() + value.size())) return false;
    map.set(key, value);
    return true;
}

inline bool store(Config::Batch& batch, FlatBudget& budget, std::string_view key, std::string_view value) {
    if (!budget.take(key.size() + value.size())) return false;
    batch.add(key, value);
    return true;
}

// Parses `text` as one document of the format (YAML: a stream of documents,
// flattened in order) and stores its scalars into `map`. A text the reader
// rejects gives the reader's message, with its position (columns count
// characters). A NUL is text like any other: the whole of `text` is read.
std::expected<void, std::string> flatten_json_text(std::string_view text, Config& map);
std::expected<void, std::string> flatten_toml_text(std::string_view text, Config& map);
std::expected<void, std::string> flatten_yaml_text(std::string_view text, Config& map);

}  // namespace zorv
