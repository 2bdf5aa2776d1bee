/*
 * Writes JSON string literals and pretty-printed documents, and parses JSON text with a depth
 * limit. The core is a byte scan for the bytes a literal cannot hold raw. On first use it picks an
 * AVX-512, AVX2 or SSE2 variant by CPU feature and caches that choice in function-local statics.
 * append_string, append_utf8_string and find_special all run on this scan, handle the byte it
 * stops at, and resume after it. write_pretty recurses over nlohmann values, sending keys and
 * strings to append_string and floats to format_double. parse cuts the text at a NUL outside a
 * string (found by stray_nul) and reports that NUL's own error if the parser reads up to it.
 */
#include "core/json_text.hpp"

#include "core/text.hpp"

#include <immintrin.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace zorv::json_text {
namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t utf8_len(std::string_view s, size_t i) {
    // Bytes are read as unsigned so that the comparisons against 0x80 and above hold even where
    // char is signed.
    auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    // A continuation byte must lie inside s and within [lo, hi]. The narrowed bounds on the second
    // byte are what reject overlong forms, surrogates and values past U+10FFFF.
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return k < s.size() && at(k) >= lo && at(k) <= hi;
    };
    unsigned b = at(i);
    if (b < 0x80) return 1;
    // 0xC0 and 0xC1 are left out because they could only start an overlong two-byte form.
    if (b >= 0xC2 && b <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        // Example: after E0 the second byte must be A0..BF, which rejects overlong three-byte
        // forms. After ED it must be 80..9F, which keeps out the surrogates D800..DFFF.
        unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        // After F0 the second byte must be 90..BF, giving at least U+10000. After F4 it must be
        // 80..8F, staying at or below U+10FFFF. Lead bytes F5 and up fall through to 0.
        unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        return cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    }
    return 0;
}

// The bytes a JSON string literal must escape: controls below 0x20, the quote and the backslash.
bool special(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// The scan, one vector at a time: the bytes that need a look are the
// specials and, when `StopHigh`, every byte from 0x80 up. Bytes 0x80 and up
// that are passed over set `high`. Short inputs and the last partial vector
// go byte by byte.
template <bool StopHigh>
size_t scan_tail(const unsigned char* p, size_t i, size_t n, bool& high) {
    for (; i < n; ++i) {
        if (special(p[i]) || (StopHigh && p[i] >= 0x80)) return i;
        high |= p[i] >= 0x80;
    }
    return n;
}

template <bool StopHigh>
size_t scan_sse2(const unsigned char* p, size_t n, bool& high) {
    const __m128i quote = _mm_set1_epi8('"'), bslash = _mm_set1_epi8('\\'), ctl = _mm_set1_epi8(0x1F);
    auto marks = [&](__m128i v) {
        __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash));
        // min_epu8(v, 0x1F) equals v exactly when v <= 0x1F unsigned, which gives an unsigned
        // compare that SSE2 lacks.
        m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_min_epu8(v, ctl), v));  // v <= 0x1F
        // Compare results are 0xFF, so movemask sees them. OR-ing in v itself adds every byte
        // whose top bit is set.
        if constexpr (StopHigh) m = _mm_or_si128(m, v);                 // top bit set
        return m;
    };
    // Fewer than 16 bytes cannot fill one vector.
    if (n < 16) return scan_tail<StopHigh>(p, 0, n, high);
    size_t i = 0;
    // seen ORs together every vector passed over whole, so its top bits record whether any high
    // byte was skipped. It is tested once at the end rather than every round.
    __m128i seen = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        if (unsigned m = static_cast<unsigned>(_mm_movemask_epi8(marks(v)))) {
            unsigned k = static_cast<unsigned>(__builtin_ctz(m));
            // Only bytes before the stop count as passed over: the earlier vectors, plus the bits
            // below k in v's top-bit mask. Example: k = 3 keeps mask 0b111, bytes 0..2. For k = 0
            // the mask is 0.
            high |= (_mm_movemask_epi8(seen) != 0) || (static_cast<unsigned>(_mm_movemask_epi8(v)) & ((1u << k) - 1));
            return i + k;
        }
        seen = _mm_or_si128(seen, v);
    }
    high |= _mm_movemask_epi8(seen) != 0;
    // The last partial vector, from i to n.
    return scan_tail<StopHigh>(p, i, n, high);
}

template <bool StopHigh>
__attribute__((target("avx2"))) size_t scan_avx2(const unsigned char* p, size_t n, bool& high) {
    const __m256i quote = _mm256_set1_epi8('"'), bslash = _mm256_set1_epi8('\\'), ctl = _mm256_set1_epi8(0x1F);
    auto marks = [&](__m256i v) __attribute__((target("avx2"))) {
        __m256i m = _mm256_or_si256(_mm256_cmpeq_epi8(v, quote), _mm256_cmpeq_epi8(v, bslash));
        m = _mm256_or_si256(m, _mm256_cmpeq_epi8(_mm256_min_epu8(v, ctl), v));
        if constexpr (StopHigh) m = _mm256_or_si256(m, v);
        return m;
    };
    auto found = [&](size_t at, __m256i v, __m256i seen, uint32_t m) __attribute__((target("avx2"))) {
        unsigned k = static_cast<unsigned>(__builtin_ctz(m));
        // before holds the top bits of the bytes in v ahead of the stop, as in the SSE2 variant.
        uint32_t before = k == 0 ? 0 : static_cast<uint32_t>(_mm256_movemask_epi8(v)) & ((1u << k) - 1);
        high |= _mm256_movemask_epi8(seen) != 0 || before != 0;
        return at + k;
    };
    // From 16 to 63 bytes the 64-byte loop is skipped and the input goes to the 32-byte loop or
    // the SSE2 pass below.
    if (n < 16) return scan_tail<StopHigh>(p, 0, n, high);
    size_t i = 0;
    __m256i seen = _mm256_setzero_si256();
    // Two vectors a round, tested together.
    for (; i + 64 <= n; i += 64) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
        __m256i ma = marks(a), mb = marks(b);
        // Only the top bits count: with StopHigh the marks hold raw bytes.
        if (!_mm256_testz_si256(_mm256_or_si256(ma, mb), _mm256_set1_epi8(static_cast<char>(0x80)))) {
            // A match in a comes first. Otherwise a is clean, so it joins seen, and mb must hold
            // the match (the joint test found one). Its offset is reported from i + 32.
            if (uint32_t m = static_cast<uint32_t>(_mm256_movemask_epi8(ma))) return found(i, a, seen, m);
            seen = _mm256_or_si256(seen, a);
            return found(i + 32, b, seen, static_cast<uint32_t>(_mm256_movemask_epi8(mb)));
        }
        seen = _mm256_or_si256(seen, _mm256_or_si256(a, b));
    }
    // Whatever the 64-byte loop left, one 32-byte vector at a time.
    for (; i + 32 <= n; i += 32) {
        __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        if (uint32_t m = static_cast<uint32_t>(_mm256_movemask_epi8(marks(v)))) return found(i, v, seen, m);
        seen = _mm256_or_si256(seen, v);
    }
    high |= _mm256_movemask_epi8(seen) != 0;
    // 16 to 31 bytes left get one SSE2 pass. It returns an offset relative to p + i, hence the i
    // added back, and its own flag is OR-ed into high.
    if (n - i >= 16) {
        bool h = false;
        size_t k = scan_sse2<StopHigh>(p + i, n - i, h);
        high |= h;
        return i + k;
    }
    // Fewer than 16 bytes left go byte by byte.
    return scan_tail<StopHigh>(p, i, n, high);
}

using ScanFn = size_t (*)(const unsigned char*, size_t, bool&);

bool has_avx512();

template <bool StopHigh>
ScanFn pick_scan();

template <bool StopHigh>
size_t scan(std::string_view s, bool& high) {
    // The pointer is chosen once per StopHigh instantiation, on the first call. The local static's
    // initialisation is thread-safe, and later calls skip the feature test.
    static const ScanFn fn = pick_scan<StopHigh>();
    return fn(reinterpret_cast<const unsigned char*>(s.data()), s.size(), high);
}

// 64 bytes a vector, and the last partial vector through a masked load
// (which cannot fault on the bytes it leaves out), so no byte-wise tail.
#define ZORV_AVX512 __attribute__((target("avx512f,avx512bw")))

// Two compares per vector: x ^ 0x02 maps the controls onto themselves and
// '"' onto 0x20, and keeps every other byte above 0x20.
ZORV_AVX512 inline uint64_t special_mask(__m512i v) {
    // Examples: '"' 0x22 ^ 0x02 = 0x20 is marked, while space 0x20 becomes 0x22 and is not. The
    // controls 0x00..0x1F map within themselves. Bytes from 0x80 keep bit 7 and stay above 0x20 in
    // the unsigned compare.
    return _mm512_cmple_epu8_mask(_mm512_xor_si512(v, _mm512_set1_epi8(0x02)), _mm512_set1_epi8(0x20)) |
           _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
}

// A mask of the low k bits, e.g. below(3) = 0b111. k = 64 is handled apart because shifting a
// 64-bit value by 64 is undefined.
inline uint64_t below(unsigned k) { return k >= 64 ? ~0ull : (1ull << k) - 1; }

template <bool StopHigh>
ZORV_AVX512 size_t scan_avx512(const unsigned char* p, size_t n, bool& high) {
    uint64_t seen = 0;
    size_t i = 0;
    for (;; i += 64) {
        // All 64 lanes count for a full vector. For the last partial one, only the first n - i.
        uint64_t lanes = ~0ull;
        __m512i v;
        if (i + 64 <= n) {
            v = _mm512_loadu_si512(p + i);
        } else {
            // The input was an exact number of vectors (or empty), so nothing is left.
            if (i >= n) break;
            lanes = below(static_cast<unsigned>(n - i));
            v = _mm512_maskz_loadu_epi8(lanes, p + i);
        }
        // The top bit of each byte. Lanes left out by the masked load read as zero and add nothing
        // here.
        uint64_t top = _mm512_movepi8_mask(v);
        uint64_t m = special_mask(v);
        if constexpr (StopHigh) m |= top;
        // Lanes left out load as zero, which special_mask marks as a control (0 ^ 2 = 2 <= 0x20),
        // so they must be cleared.
        m &= lanes;
        if (m) {
            unsigned k = static_cast<unsigned>(__builtin_ctzll(m));
            // high covers the earlier vectors plus the high bytes below the stop in this one.
            high |= seen != 0 || (top & below(k)) != 0;
            return i + k;
        }
        seen |= top;
    }
    high |= seen != 0;
    return n;
}

// Copies `n` bytes to `d` up to the first special byte, and returns its
// offset (n when there is none). May copy bytes past it; never past n.
ZORV_AVX512 size_t copy_scan_avx512(char* d, const char* p, size_t n) {
    // One vector a round: unrolled rounds measured slower into cold memory,
    // which is where a cache's values go.
    for (size_t i = 0;; i += 64) {
        // The same lane scheme as scan_avx512. The store writes the whole vector before the test,
        // so bytes after the returned offset are written too, bounded by n through lanes. d needs
        // room for n bytes.
        uint64_t lanes = ~0ull;
        __m512i v;
        if (i + 64 <= n) {
            v = _mm512_loadu_si512(p + i);
            _mm512_storeu_si512(d + i, v);
        } else {
            if (i >= n) return n;
            lanes = below(static_cast<unsigned>(n - i));
            v = _mm512_maskz_loadu_epi8(lanes, p + i);
            _mm512_mask_storeu_epi8(d + i, lanes, v);
        }
        // Masking with lanes drops the zeroed lanes that special_mask would mark as NULs.
        if (uint64_t m = special_mask(v) & lanes) return i + static_cast<size_t>(__builtin_ctzll(m));
    }
}

// Without AVX-512 the scan runs first and only the clean prefix is copied.
size_t copy_scan_plain(char* d, const char* p, size_t n) {
    bool high = false;
    size_t k = scan<false>(std::string_view(p, n), high);
    std::memcpy(d, p, k);
    return k;
}

using CopyScanFn = size_t (*)(char*, const char*, size_t);

bool has_avx512() {
    // Readies the CPU data that __builtin_cpu_supports reads; the scan pickers run from
    // function-local statics on first use.
    __builtin_cpu_init();
    // Both are required: AVX512BW supplies the byte-granular compares and the masked byte loads
    // and stores.
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
}

template <bool StopHigh>
ScanFn pick_scan() {
    // Widest first: AVX-512, then AVX2, then SSE2, which every x86-64 processor has.
    if (has_avx512()) return &scan_avx512<StopHigh>;
    if (__builtin_cpu_supports("avx2")) return &scan_avx2<StopHigh>;
    return &scan_sse2<StopHigh>;
}

size_t copy_scan(char* d, const char* p, size_t n) {
    // Only AVX-512 has a fused copy-and-scan; otherwise it is scan, then memcpy.
    static const CopyScanFn fn = has_avx512() ? &copy_scan_avx512 : &copy_scan_plain;
    return fn(d, p, n);
}

// Writes the escape of the special byte `c`.
void append_escape(std::string& out, unsigned char c) {
    static constexpr char kHex[] = "0123456789abcdef";
    char buf[6] = {'\\', 0, 0, 0, 0, 0};
    size_t n = 2;
    switch (c) {
        case '"': buf[1] = '"'; break;
        case '\\': buf[1] = '\\'; break;
        case '\b': buf[1] = 'b'; break;
        case '\f': buf[1] = 'f'; break;
        case '\n': buf[1] = 'n'; break;
        case '\r': buf[1] = 'r'; break;
        case '\t': buf[1] = 't'; break;
        default:
            buf[1] = 'u';
            buf[2] = '0';
            buf[3] = '0';
            buf[4] = kHex[c >> 4];
            buf[5] = kHex[c & 0xF];
            n = 6;
    }
    out.append(buf, n);
}

// Its message doubles as the error text for depth failures when writing and is thrown from parse's
// callback.
struct TooDeep : std::runtime_error {
    TooDeep() : std::runtime_error("nesting deeper than " + std::to_string(kMaxDepth) + " levels") {}
};

template <class Json>
bool write_pretty(std::string& out, const Json& v, int depth) {
    // The root is depth 0, so a value at depth kMaxDepth + 1 fails the whole write. The false
    // climbs through every caller, and out is left partly written.
    if (depth > kMaxDepth) return false;
    auto newline = [&](int indent) {
        out += '\n';
        // Two spaces per level of depth.
        out.append(static_cast<size_t>(indent) * 2, ' ');
    };
    switch (v.type()) {
        case nlohmann::json::value_t::object: {
            // Empty containers stay on one line with no line break inside.
            if (v.empty()) { out += "{}"; return true; }
            out += '{';
            bool first = true;
            // Iterators are used for key(). The order is the container's: sorted keys for
            // nlohmann::json, insertion order for ordered_json.
            for (auto it = v.begin(); it != v.end(); ++it) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                append_string(out, it.key());
                out += ": ";
                if (!write_pretty(out, it.value(), depth + 1)) return false;
            }
            // The closing brace goes at the parent's indent. Example: {"a":1} at depth 0 gives {,
            // a line "  \"a\": 1", then }.
            newline(depth);
            out += '}';
            return true;
        }
        case nlohmann::json::value_t::array: {
            if (v.empty()) { out += "[]"; return true; }
            out += '[';
            bool first = true;
            for (const auto& e : v) {
                if (!first) out += ',';
                first = false;
                newline(depth + 1);
                if (!write_pretty(out, e, depth + 1)) return false;
            }
            newline(depth);
            out += ']';
            return true;
        }
        case nlohmann::json::value_t::string:
            append_string(out, v.template get_ref<const std::string&>());
            return true;
        case nlohmann::json::value_t::number_float:
            // Floats go through format_double, so non-finite values become null and the digits
            // match the rest of zorv's output.
            out += format_double(v.template get<double>());
            return true;
        case nlohmann::json::value_t::binary:
            // Not produced by the parser; written as nlohmann does.
            out += v.dump();
            return true;
        default:  // null, boolean, integers
            out += v.dump();
            return true;
    }
}

template <class Json>
Result<std::string> pretty_any(const Json& value) {
    std::string out;
    // On a depth failure the partial text is dropped and only the error is returned.
    if (!write_pretty(out, value, 0)) return fail(Error::from_json(TooDeep().what()));
    return out;
}

}  // namespace


void append_string(std::string& out, std::string_view s) {
    // Room for the common case: no escapes, quotes included.
    out.reserve(out.size() + s.size() + 2);
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        bool high = false;
        // scan<true> also stops at every byte from 0x80, so each multi-byte sequence is checked.
        // The offset it returns is relative to i.
        size_t run = i + scan<true>(s.substr(i), high);
        out.append(s.data() + i, run - i);
        i = run;
        if (i == s.size()) break;
        auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            size_t n = utf8_len(s, i);
            // An invalid lead byte becomes U+FFFD and only that one byte is consumed, so the next
            // byte is tried as a fresh start. Example: C3 followed by '(' gives U+FFFD, then '('.
            if (n == 0) {
                out += "\xEF\xBF\xBD";
                ++i;
            } else {
                out.append(s.data() + i, n);
                i += n;
            }
            continue;
        }
        // Below 0x80 the scan only stops at a special byte.
        append_escape(out, c);
        ++i;
    }
    out += '"';
}

void append_utf8_string(std::string& out, std::string_view s) {
    // Most texts need no escape: copy while scanning, into room for the
    // whole literal, and carry on run by run from the first special byte.
    // (The size the operation is handed may exceed the one asked for.)
    const size_t base = out.size();
    size_t i = 0;
    // The lambda's return value is the length kept. If a special byte is found at i, only the
    // opening quote and the i clean bytes stay, and any bytes copy_scan wrote past them are
    // dropped. Otherwise the closing quote goes in and the full literal is kept.
    out.resize_and_overwrite(base + s.size() + 2, [&](char* p, size_t) {
        p[base] = '"';
        i = copy_scan(p + base + 1, s.data(), s.size());
        if (i < s.size()) return base + 1 + i;
        p[base + 1 + i] = '"';
        return base + s.size() + 2;
    });
    // Fast path complete: no byte needed an escape.
    if (i == s.size()) return;
    bool high = false;
    while (i < s.size()) {
        // scan<false> does not stop at bytes from 0x80, so they are copied unchecked within each
        // run.
        size_t run = i + scan<false>(s.substr(i), high);
        out.append(s.data() + i, run - i);
        i = run;
        if (i == s.size()) break;
        append_escape(out, static_cast<unsigned char>(s[i]));
        ++i;
    }
    out += '"';
}

// non_ascii is only ever OR-ed into, never cleared.
size_t find_special(std::string_view s, bool& non_ascii) { return scan<false>(s, non_ascii); }

// json_float would give NaN or inf, which JSON cannot hold.
std::string format_double(double d) { return std::isfinite(d) ? text::json_float(d) : "null"; }

Result<std::string> pretty(const nlohmann::json& value) { return pretty_any(value); }
Result<std::string> pretty(const nlohmann::ordered_json& value) { return pretty_any(value); }

Result<nlohmann::json> parse(std::string_view text) {
    // nlohmann calls this on each parse event with the current depth. Throwing TooDeep aborts the
    // parse and is caught by the std::exception handler below. Returning true keeps every value.
    auto limit = [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (depth > kMaxDepth) throw TooDeep();
        return true;
    };
    // Up to a stray NUL only: an error before it is the text's own; reaching
    // it is the NUL's error.
    const auto nul = stray_nul(text);
    // The parser sees only the text before the NUL.
    const std::string_view body = nul ? text.substr(0, *nul) : text;
    try {
        auto value = nlohmann::json::parse(body.begin(), body.end(), limit);
        // With a NUL present, even a clean parse of the prefix falls through to the NUL's error,
        // since the text goes on past it.
        if (!nul) return value;
    } catch (const nlohmann::json::parse_error& e) {
        // An error at or before the NUL's offset belongs to the text itself. One past it comes
        // from reaching the cut, so it falls through to the NUL's message.
        if (!nul || e.byte <= *nul) return fail(Error::from_json(e.what()));
    } catch (const std::exception& e) {
        // TooDeep and any other standard exception become errors carrying their own text.
        return fail(Error::from_json(e.what()));
    }
    return fail(Error::from_json(stray_nul_message(text, *nul)));
}

std::optional<size_t> stray_nul(std::string_view text) {
    size_t at = text.find('\0');
    // Text with no NUL at all needs no walk.
    if (at == std::string_view::npos) return std::nullopt;
    // Inside a string the reader reports a NUL itself; only one outside ends it.
    bool in_string = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // A backslash skips the next byte, so an escaped quote does not end the string.
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            else if (c == '\0')
                return std::nullopt;  // the reader stops at this one with its own error
        } else if (c == '"') {
            in_string = true;
        } else if (c == '\0') {
            // Example: for 1, NUL, 2 this returns 1.
            return i;
        }
    }
    return std::nullopt;
}

std::string position_text(std::string_view text, size_t offset) {
    // Offsets past the end are clamped to the end.
    offset = std::min(offset, text.size());
    size_t line = 1, column = 1;
    for (size_t i = 0; i < offset; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            column = 1;
        } else if ((c & 0xC0) != 0x80) {
            ++column;
        }
    }
    return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string stray_nul_message(std::string_view text, size_t offset) {
    return "parse error at " + position_text(text, offset) +
           ": syntax error - unexpected control character U+0000 (NUL)";
}

}  // namespace zorv::json_text
