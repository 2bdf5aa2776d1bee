// Base64url without padding (RFC 4648 section 5), decoded strictly: the
// token format leaves exactly one spelling for every byte string.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zorv::auth::base64url {

// Appends the encoding of `bytes` to `out`, with no trailing "=".
void encode(std::string& out, std::string_view bytes);
std::string encode(std::string_view bytes);

// The decoded bytes, or nothing for any text that `encode` cannot produce:
// characters outside A-Z a-z 0-9 "-" "_" (padding "=" included), a length
// of 4n+1, or unused low bits that are not zero.
std::optional<std::string> decode(std::string_view text);

}  // namespace zorv::auth::base64url
