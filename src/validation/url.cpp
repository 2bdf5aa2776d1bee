// The URL rule's parser: ada, the WHATWG URL parser.
#include <ada.h>

#include "validation/rules.hpp"

namespace zorv::validation {

bool is_absolute_url(std::string_view value) { return ada::can_parse(value, nullptr); }

}  // namespace zorv::validation
