// The URL rule's parser: ada, the WHATWG URL parser.
#include <ada.h>

#include "core/text.hpp"
#include "validation/rules.hpp"
#include "validation/unicode.hpp"

namespace zorv::validation {

bool is_absolute_url(std::string_view value) {
    // ada takes its input as well-formed UTF-8 and lets stray bytes through a
    // host; decode them as U+FFFD first, as a browser would.
    if (!text::valid_utf8(value)) return ada::can_parse(repair_utf8(value), nullptr);
    return ada::can_parse(value, nullptr);
}

}  // namespace zorv::validation
