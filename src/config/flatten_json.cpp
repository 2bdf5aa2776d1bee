#include "config/flatten_json.hpp"

#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "config/flatten.hpp"
#include "config/text.hpp"
#include "core/json_text.hpp"
#include "core/simd_json.hpp"
#include "core/text.hpp"

namespace zorv {
namespace {

template <class I>
std::string integer_text(I v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
}

void append_index(std::string& path, size_t index) {
    char buf[24];
    path.append(buf, std::to_chars(buf, buf + sizeof buf, index).ptr);
}

std::expected<void, std::string> flatten_with_nlohmann(std::string_view text, Config& map, FlatBudget& budget);

// --- nlohmann: the reference reader --------------------------------------------

// `path` is the key of `v`; children append to it and restore it.
Walk walk(const nlohmann::json& v, std::string& path, Config& map, FlatBudget& budget, int depth) {
    using T = nlohmann::json::value_t;
    auto put = [&](std::string value) { return store(map, budget, path, std::move(value)) ? Walk::Ok : Walk::TooLarge; };
    switch (v.type()) {
        case T::object:
        case T::array: {
            if (depth >= kMaxConfigDepth) return Walk::TooDeep;
            const size_t mark = path.size();
            if (v.is_object()) {
                // std::map: keys in ascending byte order
                for (const auto& [key, child] : v.get_ref<const nlohmann::json::object_t&>()) {
                    if (mark) path += '.';
                    path += key;
                    Walk w = walk(child, path, map, budget, depth + 1);
                    path.resize(mark);
                    if (w != Walk::Ok) return w;
                }
            } else {
                size_t index = 0;
                for (const auto& child : v.get_ref<const nlohmann::json::array_t&>()) {
                    if (mark) path += '.';
                    append_index(path, index++);
                    Walk w = walk(child, path, map, budget, depth + 1);
                    path.resize(mark);
                    if (w != Walk::Ok) return w;
                }
            }
            return Walk::Ok;
        }
        case T::string: return put(v.get_ref<const std::string&>());
        case T::boolean: return put(v.get<bool>() ? "true" : "false");
        case T::number_integer: return put(integer_text(v.get<int64_t>()));
        case T::number_unsigned: return put(integer_text(v.get<uint64_t>()));
        case T::number_float: return put(text::json_float(v.get<double>()));
        case T::null: return put(std::string());
        case T::binary:
        case T::discarded: return Walk::Ok;  // never produced by the text parser
    }
    return Walk::Ok;
}

// The depth of brackets outside strings: a deep document is refused before
// the parser builds it.
bool too_deep(std::string_view t) {
    int depth = 0;
    bool in_string = false;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxConfigDepth) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

// The parser counts columns in bytes; a user counts characters, as the YAML
// and TOML readers do. Rewrites "line L, column C" at the start of `what`.
std::string columns_in_characters(std::string_view text, std::string what) {
    constexpr std::string_view head = "parse error at line ";
    if (!what.starts_with(head)) return what;
    size_t line = 0, column = 0, i = head.size();
    auto number = [&](size_t& out) {
        auto r = std::from_chars(what.data() + i, what.data() + what.size(), out);
        if (r.ec != std::errc{}) return false;
        i = static_cast<size_t>(r.ptr - what.data());
        return true;
    };
    if (!number(line) || !std::string_view(what).substr(i).starts_with(", column ")) return what;
    const size_t column_at = i + 9;
    i = column_at;
    if (!number(column) || line == 0) return what;
    // The start of that line, then characters in its first `column` bytes.
    size_t start = 0;
    for (size_t l = 1; l < line; ++l) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) return what;
        start = nl + 1;
    }
    std::string_view rest = text.substr(start, std::min(column, text.size() - start));
    size_t chars = 0;
    for (char c : rest) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (column > rest.size()) chars += column - rest.size();  // read past the end
    return what.substr(0, column_at) + std::to_string(chars) + what.substr(i);
}

std::string parser_message(std::string_view text, std::string_view what) {
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!what.empty() && what[0] == '[') {
        if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return columns_in_characters(text, std::string(what));
}

}  // namespace

std::expected<void, std::string> flatten_json_text_reference(std::string_view text, Config& map) {
    FlatBudget budget(flat_byte_limit(text.size()));
    return flatten_with_nlohmann(text, map, budget);
}

namespace {

// Decides what is JSON and gives the texts of its errors; reads what the fast
// reader refuses (integers past 64 bits).
std::expected<void, std::string> flatten_with_nlohmann(std::string_view text, Config& map, FlatBudget& budget) {
    if (too_deep(text)) return std::unexpected(nesting_message());
    // The reader takes a NUL for the end of the input: read up to one, and
    // when the text before it is fine, the NUL is the error.
    const auto nul = json_text::stray_nul(text);
    const std::string_view body = nul ? text.substr(0, *nul) : text;
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(body.begin(), body.end());
    } catch (const nlohmann::json::parse_error& e) {
        if (!nul || e.byte <= *nul) return std::unexpected(parser_message(text, e.what()));
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(parser_message(text, e.what()));
    }
    if (nul) return std::unexpected(json_text::stray_nul_message(text, *nul));
    std::string path;
    return walk_outcome(walk(doc, path, map, budget, 0), budget);
}

// --- simdjson: the fast reader -------------------------------------------------

// The decimal digits of `v`, written backwards so that they end at `end`;
// returns where they start.
char* digits_before(uint64_t v, char* end) {
    static constexpr char pairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    while (v >= 100) {
        end -= 2;
        std::memcpy(end, pairs + 2 * (v % 100), 2);
        v /= 100;
    }
    if (v >= 10) {
        end -= 2;
        std::memcpy(end, pairs + 2 * v, 2);
    } else {
        *--end = static_cast<char>('0' + v);
    }
    return end;
}

// The text json_float gives for a short decimal, written into `out` (room for
// 32 bytes); 0 when `v` is none. A decimal of at most 15 significant digits
// that rounds to `v` is the shortest text of `v` (no two such decimals round
// to the same double), so its digits need no round-trip search; between 1e-4
// and 1e15 json_float writes them in fixed notation.
size_t short_decimal(double v, char* out) {
    static constexpr double scale[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    const double a = std::fabs(v);
    if (!(a >= 1e-4 && a < 1e15)) return 0;
    double m = 0;
    int k = 8;
    if (a * 1e8 < 1e15) {
        // One try settles it: were m / 10^k to round to a for some k up to
        // 8, a * 1e8 would lie within 0.25 of m * 10^(8 - k) and round to
        // it, and the zeros come off below.
        m = static_cast<double>(static_cast<int64_t>(a * 1e8 + 0.5));
        // m and 1e8 are exact, so the quotient is the double nearest m / 1e8.
        if (m / 1e8 != a) return 0;
    } else {
        for (k = 0;; ++k) {
            if (k > 8) return 0;
            const double scaled = a * scale[k];
            if (scaled >= 1e15) return 0;
            m = static_cast<double>(static_cast<int64_t>(scaled + 0.5));  // below 2^53
            if (m / scale[k] == a) break;
        }
    }
    auto digits = static_cast<uint64_t>(m);
    int fraction = k;
    // Trailing zeros off, four at a time first.
    while (fraction >= 4 && digits % 10000 == 0) {
        digits /= 10000;
        fraction -= 4;
    }
    while (fraction > 0 && digits % 10 == 0) {
        digits /= 10;
        --fraction;
    }
    char d[24];
    const char* first = digits_before(digits, d + sizeof d);
    const auto len = static_cast<int>(d + sizeof d - first);
    char* p = out;
    if (v < 0) *p++ = '-';
    if (fraction == 0) {
        p = std::copy(first, first + len, p);
        *p++ = '.';
        *p++ = '0';
    } else if (len > fraction) {
        p = std::copy(first, first + len - fraction, p);
        *p++ = '.';
        p = std::copy(first + len - fraction, first + len, p);
    } else {
        *p++ = '0';
        *p++ = '.';
        p = std::fill_n(p, fraction - len, '0');
        p = std::copy(first, first + len, p);
    }
    return static_cast<size_t>(p - out);
}

// A member of an object, ordered by key bytes: the first eight as one number
// (most keys differ there), then the rest.
struct Member {
    uint64_t head;
    std::string_view key;
    simdjson::dom::element value;

    Member() = default;
    // Loads of the key's own bytes: bytes gathered on the stack and read back
    // as one word would stall the store buffer.
    Member(std::string_view k, simdjson::dom::element v) : key(k), value(v) {
        const char* p = k.data();
        const size_t n = k.size();
        auto big_endian = [](const char* at, auto word) {
            std::memcpy(&word, at, sizeof word);
            if constexpr (sizeof word == 8) return __builtin_bswap64(word);
            else return __builtin_bswap32(word);
        };
        if (n >= 8) {
            head = big_endian(p, uint64_t{});
        } else if (n >= 4) {
            // Two overlapping words; the shared bytes agree.
            head = uint64_t{big_endian(p, uint32_t{})} << 32 | uint64_t{big_endian(p + n - 4, uint32_t{})} << (8 * (8 - n));
        } else {
            head = 0;
            for (size_t b = 0; b < n; ++b) head |= uint64_t{static_cast<unsigned char>(p[b])} << (56 - 8 * b);
        }
    }
    bool operator<(const Member& o) const {
        if (head != o.head) return head < o.head;
        return key < o.key;
    }
};

// Sorts `m` by key, equal keys kept in their order. Documents mostly list
// keys in order, or in a few ascending runs (key_0..key_9, key_10..key_99):
// runs are merged pairwise, one pass per halving of their number.
void sort_members(std::vector<Member>& m, std::vector<Member>& spare, std::vector<uint32_t>& runs) {
    const size_t n = m.size();
    runs.clear();
    runs.push_back(0);
    for (size_t i = 1; i < n; ++i)
        if (m[i] < m[i - 1]) runs.push_back(static_cast<uint32_t>(i));
    if (runs.size() == 1) return;
    runs.push_back(static_cast<uint32_t>(n));
    spare.resize(n);
    while (runs.size() > 2) {
        size_t out = 0;
        size_t r = 0;
        for (; r + 2 < runs.size(); r += 2) {
            std::merge(m.begin() + runs[r], m.begin() + runs[r + 1], m.begin() + runs[r + 1],
                       m.begin() + runs[r + 2], spare.begin() + runs[r]);
            runs[out++] = runs[r];
        }
        if (r + 1 < runs.size()) {  // an odd run left over
            std::copy(m.begin() + runs[r], m.begin() + runs[r + 1], spare.begin() + runs[r]);
            runs[out++] = runs[r];
        }
        runs[out++] = static_cast<uint32_t>(n);
        runs.resize(out);
        m.swap(spare);
    }
}

// The dotted key being built, appended to without a check per character.
class PathBuf {
public:
    size_t size() const { return len_; }
    size_t capacity() const { return buf_.size(); }
    std::string_view view() const { return {buf_.data(), len_}; }
    void resize(size_t n) { len_ = n; }
    // Appends ".part" ("part" at the start).
    void push(std::string_view part) {
        const size_t need = len_ + 1 + part.size();
        if (need > buf_.size()) buf_.resize(std::max(need, buf_.size() * 2));
        char* p = buf_.data() + len_;
        if (len_) *p++ = '.';
        std::memcpy(p, part.data(), part.size());
        len_ = static_cast<size_t>(p - buf_.data()) + part.size();
    }
private:
    std::string buf_ = std::string(256, '\0');
    size_t len_ = 0;
};

// What a walk needs besides the map, kept by the thread for the next file.
struct WalkScratch {
    PathBuf path;
    std::vector<std::vector<Member>> levels;  // one list of members per depth
    std::vector<Member> spare;
    std::vector<uint32_t> runs;

    WalkScratch() {
        // The member lists of each level stay where they are while deeper
        // levels are walked.
        levels.reserve(kMaxConfigDepth);
    }
    // A very large document's lists are let go afterwards.
    void trim() {
        constexpr size_t most = size_t{1} << 16;
        bool large = spare.capacity() > most || path.capacity() > (size_t{1} << 20);
        for (const auto& level : levels) large = large || level.capacity() > most;
        if (large) *this = WalkScratch();
    }
};

struct SimdWalk {
    Config::Batch& map;
    FlatBudget& budget;
    PathBuf& path;
    std::vector<std::vector<Member>>& scratch;
    std::vector<Member>& spare;
    std::vector<uint32_t>& runs;

    Walk put(std::string_view value) { return store(map, budget, path.view(), value) ? Walk::Ok : Walk::TooLarge; }

    Walk put_integer(uint64_t v) {
        char buf[24];
        const char* first = digits_before(v, buf + sizeof buf);
        return put(std::string_view(first, static_cast<size_t>(buf + sizeof buf - first)));
    }

    Walk put_integer(int64_t v) {
        if (v >= 0) return put_integer(static_cast<uint64_t>(v));
        char buf[24];
        char* first = digits_before(0 - static_cast<uint64_t>(v), buf + sizeof buf);
        *--first = '-';
        return put(std::string_view(first, static_cast<size_t>(buf + sizeof buf - first)));
    }

    Walk put_double(double v) {
        char buf[32];
        if (size_t n = short_decimal(v, buf)) return put(std::string_view(buf, n));
        return put(text::json_float(v));
    }

    Walk child(std::string_view part, simdjson::dom::element e, size_t mark, int depth) {
        path.push(part);
        Walk w = walk(e, depth + 1);
        path.resize(mark);
        return w;
    }

    Walk walk(simdjson::dom::element e, int depth) {
        using T = simdjson::dom::element_type;
        switch (e.type()) {
            case T::OBJECT: {
                if (depth >= kMaxConfigDepth) return Walk::TooDeep;
                simdjson::dom::object object = e.get_object().value_unsafe();
                if (scratch.size() <= static_cast<size_t>(depth)) scratch.resize(depth + 1);
                // Visited in ascending byte order of the keys; of equal keys
                // the last one counts, as the reference reader keeps it.
                std::vector<Member>& members = scratch[depth];
                members.clear();
                for (simdjson::dom::key_value_pair kv : object) members.emplace_back(kv.key, kv.value);
                sort_members(members, spare, runs);
                const size_t mark = path.size();
                for (size_t k = 0; k < members.size(); ++k) {
                    if (k + 1 < members.size() && members[k + 1].head == members[k].head &&
                        members[k + 1].key == members[k].key)
                        continue;
                    Walk w = child(members[k].key, members[k].value, mark, depth);
                    if (w != Walk::Ok) return w;
                }
                return Walk::Ok;
            }
            case T::ARRAY: {
                if (depth >= kMaxConfigDepth) return Walk::TooDeep;
                simdjson::dom::array array = e.get_array().value_unsafe();
                const size_t mark = path.size();
                size_t index = 0;
                for (simdjson::dom::element item : array) {
                    char digits[24];
                    Walk w = child(std::string_view(digits, std::to_chars(digits, digits + sizeof digits, index++).ptr),
                                   item, mark, depth);
                    if (w != Walk::Ok) return w;
                }
                return Walk::Ok;
            }
            case T::STRING: {
                return put(e.get_string().value_unsafe());
            }
            case T::INT64: return put_integer(e.get_int64().value_unsafe());
            case T::UINT64: return put_integer(e.get_uint64().value_unsafe());
            case T::DOUBLE: return put_double(e.get_double().value_unsafe());
            case T::BOOL: return put(e.get_bool().value_unsafe() ? "true" : "false");
            case T::NULL_VALUE: return put(std::string_view());
        }
        return Walk::Ok;
    }
};

// One parser per thread, and the walk's lists kept between loads.
struct SimdReader {
    json_text::PaddedParser parser{static_cast<size_t>(kMaxConfigDepth) + 1};
    WalkScratch walk;

    simdjson::error_code parse(std::string_view data, bool padded, simdjson::dom::element& out) {
        return parser.parse(data, padded, out);
    }
};

static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

SimdReader& simd_reader() {
    thread_local SimdReader reader;
    return reader;
}

}  // namespace

bool flatten_json_static(const nlohmann::json& value, std::string_view prefix, Config& map) {
    std::string path(prefix);
    FlatBudget unlimited;
    return walk(value, path, map, unlimited, 0) == Walk::Ok;
}

namespace {

std::expected<void, std::string> flatten_json(std::string_view text, bool padded, Config& map) {
    FlatBudget budget(flat_byte_limit(text.size()));
    std::string_view body = text;
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);  // as the reference reader does
    simdjson::dom::element doc;
    // Whatever the fast reader refuses, the reference reader decides, with
    // its own texts. A stray NUL fails here too: it is no JSON white space.
    if (simd_reader().parse(body, padded, doc) != simdjson::SUCCESS) return flatten_with_nlohmann(text, map, budget);
    // Room by the size of the text (about one entry per 16 bytes, keys and
    // values twice its bytes, up to a bound): counting exactly would take
    // another walk, and the batch grows past a short guess.
    Config::Batch batch(map);
    batch.reserve(std::min(text.size() / 16, size_t{1} << 20), std::min(text.size() * 2, size_t{32} << 20));
    WalkScratch& scratch = simd_reader().walk;
    scratch.path.resize(0);
    SimdWalk w{batch, budget, scratch.path, scratch.levels, scratch.spare, scratch.runs};
    const Walk walked = w.walk(doc, 0);
    scratch.trim();
    return walk_outcome(walked, budget);
}

}  // namespace

std::expected<void, std::string> flatten_json_text(std::string_view text, Config& map) {
    return flatten_json(text, false, map);
}

std::expected<void, std::string> flatten_json_padded(std::string_view text, Config& map) {
    return flatten_json(text, true, map);
}

}  // namespace zorv
