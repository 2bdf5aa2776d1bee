/*
 * Encodes bytes as unpadded base64url and decodes it back, refusing any text that encoding could
 * not have produced. A 256-entry table built at compile time maps each character to its 6-bit
 * value or -1. Both directions work in whole 3-byte / 4-character groups, then handle a tail of 1
 * or 2 bytes (2 or 3 characters).
 */
#include "auth/base64url.hpp"

#include <array>
#include <cstdint>

namespace zorv::auth::base64url {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every byte starts at -1, so any character outside the alphabet, '=' included, looks up as
// invalid.
constexpr std::array<int8_t, 256> make_table() {
    std::array<int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
    return t;
}
constexpr std::array<int8_t, 256> kValue = make_table();

}  // namespace

void encode(std::string& out, std::string_view bytes) {
    size_t n = bytes.size();
    size_t start = out.size();
    // Full groups give 4 characters and a tail of r bytes gives r+1: 5 bytes become 4 + 3 = 7
    // characters.
    size_t len = (n / 3) * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
    out.resize(start + len);
    char* p = out.data() + start;
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])); };
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = kAlphabet[(v >> 6) & 63];
        *p++ = kAlphabet[v & 63];
    }
    if (n - i == 1) {
        uint32_t v = b(i) << 16;
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[(v >> 12) & 63];
    } else if (n - i == 2) {
        uint32_t v = b(i) << 16 | b(i + 1) << 8;
        *p++ = kAlphabet[v >> 18];
        *p++ = kAlphabet[(v >> 12) & 63];
        *p++ = kAlphabet[(v >> 6) & 63];
    }
}

std::string encode(std::string_view bytes) {
    std::string out;
    encode(out, bytes);
    return out;
}

std::optional<std::string> decode(std::string_view text) {
    size_t n = text.size();
    size_t rest = n % 4;
    // One leftover character holds only 6 bits, less than a byte, so lengths of 4n+1 cannot come
    // from encode.
    if (rest == 1) return std::nullopt;
    std::string out;
    // A tail of r characters yields r-1 bytes: 6 characters give 3 + 1 = 4 bytes.
    out.resize(n / 4 * 3 + (rest == 0 ? 0 : rest - 1));
    char* p = out.data();
    auto v = [&](size_t i) { return kValue[static_cast<unsigned char>(text[i])]; };
    size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        int a = v(i), b = v(i + 1), c = v(i + 2), d = v(i + 3);
        // Any -1 makes the OR negative, so one test finds a bad character anywhere in the group.
        if ((a | b | c | d) < 0) return std::nullopt;
        uint32_t w = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                     static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
        *p++ = static_cast<char>(w >> 16);
        *p++ = static_cast<char>((w >> 8) & 0xFF);
        *p++ = static_cast<char>(w & 0xFF);
    }
    if (rest == 2) {
        int a = v(i), b = v(i + 1);
        // The last character carries 2 bits of data; its other 4 must be 0.
        if ((a | b) < 0 || (b & 0x0F) != 0) return std::nullopt;
        *p++ = static_cast<char>(a << 2 | b >> 4);
    } else if (rest == 3) {
        int a = v(i), b = v(i + 1), c = v(i + 2);
        // Three characters carry 18 bits for 16 bits of data, so the low 2 bits of the last must
        // be zero; otherwise two texts would decode to the same bytes.
        if ((a | b | c) < 0 || (c & 0x03) != 0) return std::nullopt;
        *p++ = static_cast<char>(a << 2 | b >> 4);
        *p++ = static_cast<char>((b & 0x0F) << 4 | c >> 2);
    }
    return out;
}

}  // namespace zorv::auth::base64url
