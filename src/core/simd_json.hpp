// A simdjson DOM parser kept by its owner (one per thread), reading in place
// when the caller's text carries simdjson's padding and from a padded copy,
// reused from call to call, when it does not.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace zorv::json_text {

class PaddedParser {
public:
    explicit PaddedParser(std::size_t max_depth) : max_depth_(max_depth) {}

    // `padded`: SIMDJSON_PADDING bytes after `data` may be read.
    simdjson::error_code parse(std::string_view data, bool padded, simdjson::dom::element& out);

private:
    std::size_t max_depth_;
    simdjson::dom::parser parser_;
    std::unique_ptr<char[]> buffer_;
    std::size_t capacity_ = 0;
    bool ready_ = false;
};

}  // namespace zorv::json_text
