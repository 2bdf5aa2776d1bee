/*
 * Creates queue messages, writes them as JSON with the payload as an array of byte numbers, and
 * reads that JSON back with a strict single-pass reader. The reader accepts a message either as an
 * object with six named fields or as a six-element array in the same field order. It keeps one
 * cursor and the first error's text, and every parsing method returns false once that error is
 * recorded. The file also supplies the default batch operations of producers and consumers, each
 * built by looping over the single-message send, receive, ack and nack.
 */
#include "queue/core.hpp"

#include "core/uuid.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>

#include "core/json_text.hpp"

namespace zorv::queue {

// Wall-clock time split into whole seconds and nanoseconds; a clock reading before the epoch
// yields a default Timestamp instead of a wrapped unsigned value.
Timestamp Timestamp::now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return {};
    return {static_cast<uint64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec)};
}

std::string new_message_id() { return uuid_v4(); }

// Fresh id and current time; all other fields keep QueueMessage's defaults.
QueueMessage QueueMessage::make(std::string payload) {
    QueueMessage m;
    m.id = new_message_id();
    m.payload = std::move(payload);
    m.timestamp = Timestamp::now();
    return m;
}

// ---------------------------------------------------------------------------
// Writing.

namespace {

// "0,".."255," for the payload array.
struct ByteTexts {
    // Each entry holds the decimal text of its index followed by a comma, and len is its length: 7
    // gives "7," with length 2, 255 gives "255," with length 4.
    std::array<std::array<char, 4>, 256> text{};
    std::array<uint8_t, 256> len{};
    ByteTexts() {
        for (int i = 0; i < 256; ++i) {
            // Three characters always hold the digits, since 255 is the largest index, which
            // leaves the fourth slot for the comma.
            auto r = std::to_chars(text[i].data(), text[i].data() + 3, i);
            *r.ptr = ',';
            len[i] = static_cast<uint8_t>(r.ptr - text[i].data() + 1);
        }
    }
};
// Built once at static initialisation and only read afterwards.
const ByteTexts kBytes;

void append_uint(std::string& out, uint64_t v) {
    // 24 characters are more than the 20 digits of the largest uint64_t.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

}  // namespace

void append_json(std::string& out, const QueueMessage& m) {
    // Only a capacity hint: 4 characters is the widest byte text ("255,"), and 160 and 32 are
    // rough allowances for the fixed keys and each header.
    out.reserve(out.size() + 160 + m.payload.size() * 4 + m.headers.size() * 32);
    out += "{\"id\":";
    json_text::append_string(out, m.id);
    out += ",\"payload\":[";
    if (!m.payload.empty()) {
        // Write each byte with its comma, then drop the last comma.
        size_t start = out.size();
        // Grows to the worst case first so every byte can be written through a raw pointer without
        // further reallocation.
        out.resize(start + m.payload.size() * 4);
        char* w = out.data() + start;
        for (unsigned char b : m.payload) {
            // Always copies all 4 characters, which stays in bounds because each earlier step
            // advanced at most 4. Bytes beyond len are overwritten by the next byte or cut off by
            // the final resize. For the payload {7, 200}, the text becomes "7,200," and then
            // "7,200".
            std::memcpy(w, kBytes.text[b].data(), 4);
            w += kBytes.len[b];
        }
        // The minus one drops the trailing comma.
        out.resize(static_cast<size_t>(w - out.data()) - 1);
    }
    out += "],\"headers\":{";
    bool first = true;
    // The headers come out in the map's key order.
    for (const auto& [k, v] : m.headers) {
        if (!first) out += ',';
        first = false;
        json_text::append_string(out, k);
        out += ':';
        json_text::append_string(out, v);
    }
    // The timestamp is written as an object, one of the two forms the reader accepts.
    out += "},\"timestamp\":{\"secs_since_epoch\":";
    append_uint(out, m.timestamp.secs);
    out += ",\"nanos_since_epoch\":";
    append_uint(out, m.timestamp.nanos);
    out += "},\"retry_count\":";
    append_uint(out, m.retry_count);
    out += ",\"max_retries\":";
    append_uint(out, m.max_retries);
    out += '}';
}

std::string to_json(const QueueMessage& m) {
    std::string out;
    append_json(out, m);
    return out;
}

// The messages are joined by commas inside one pair of brackets, so an empty vector gives "[]".
std::string to_json_array(const std::vector<QueueMessage>& messages) {
    std::string out = "[";
    for (size_t i = 0; i < messages.size(); ++i) {
        if (i) out += ',';
        append_json(out, messages[i]);
    }
    out += ']';
    return out;
}

// ---------------------------------------------------------------------------
// Reading: a strict reader for exactly this document, which refuses what a
// general JSON library would quietly accept (duplicate keys, fractions where
// whole numbers belong, trailing text).

namespace {

// Limits how deeply nested an unknown field's value may be when it is skipped; object() starts
// skipping at depth 1.
constexpr int kMaxSkipDepth = 128;
// The index of a name is both its position in the array form and its case in field(), so this
// order must stay as it is.
constexpr const char* kFields[6] = {"id", "payload", "headers", "timestamp", "retry_count", "max_retries"};

class Reader {
public:
    explicit Reader(std::string_view text) : beg_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

    // The top level must be an object or an array, and only whitespace may follow it.
    Result<QueueMessage> message() {
        QueueMessage m;
        ws();
        bool ok;
        if (at('{')) ok = object(m);
        else if (at('[')) ok = array(m);
        else ok = type_error("struct ZORVQueueMessage");
        if (ok) {
            ws();
            if (p_ != end_) ok = fail("trailing characters");
        }
        if (!ok) return zorv::fail(Error::from_json(error_));
        return m;
    }

private:
    const char* beg_;
    const char* p_;
    const char* end_;
    std::string error_;
    std::string scratch_;

    // False at the end of the text, so callers need no separate bounds check.
    bool at(char c) const { return p_ != end_ && *p_ == c; }

    void ws() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\t' || *p_ == '\r')) ++p_;
    }

    // The first error wins; its position is where the reader stands.
    bool fail(std::string msg) {
        // Later failures keep the first message, since nested calls return false up the chain and
        // may call fail again on the way.
        if (error_.empty()) {
            size_t line = 1, col = 0;
            for (const char* q = beg_; q < p_ && q < end_; ++q) {
                if (*q == '\n') { ++line; col = 0; }
                else ++col;
            }
            error_ = std::move(msg) + " at line " + std::to_string(line) + " column " + std::to_string(col);
        }
        return false;
    }

    bool eof_error() { return fail("EOF while parsing a value"); }

    // Skips whitespace, then requires `c`.
    bool expect(char c, const char* what) {
        ws();
        if (p_ == end_) return eof_error();
        if (*p_ != c) return fail(std::string("expected ") + what);
        ++p_;
        return true;
    }

    // After an element: true and `more` set when a ',' follows, false on
    // error; `close` ends the container.
    bool next(char close, bool& more) {
        ws();
        if (p_ == end_) return eof_error();
        if (*p_ == ',') { ++p_; more = true; return true; }
        if (*p_ == close) { ++p_; more = false; return true; }
        return fail(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`");
    }

    // Opens a container; `empty` when it closes at once.
    bool open(char close, bool& empty) {
        // Precondition: the cursor is on the opening bracket, which is skipped without being
        // checked.
        ++p_;
        ws();
        if (p_ == end_) return eof_error();
        empty = *p_ == close;
        if (empty) ++p_;
        return true;
    }

    // --- strings -----------------------------------------------------------

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool hex4(unsigned& v) {
        // With fewer than four characters left, the cursor moves to the end so that the EOF error
        // reports the end of the text. A bad digit is reported at that digit.
        if (end_ - p_ < 4) { p_ = end_; return eof_error(); }
        v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex(p_[i]);
            if (h < 0) { p_ += i; return fail("invalid escape"); }
            v = v * 16 + static_cast<unsigned>(h);
        }
        p_ += 4;
        return true;
    }

    // Encodes a code point of at most 0x10FFFF. For example, 0xE9 becomes the bytes 0xC3 0xA9.
    static void put_utf8(std::string& out, unsigned cp) {
        if (cp < 0x80) out += static_cast<char>(cp);
        else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // Length of the valid UTF-8 sequence at p_, or 0.
    size_t utf8_len() const {
        // The caller guarantees p_ < end_ for byte 0. Later bytes are read only after cont's
        // bounds test succeeds.
        auto at = [&](ptrdiff_t k) { return static_cast<unsigned char>(p_[k]); };
        auto cont = [&](ptrdiff_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
            return p_ + k < end_ && at(k) >= lo && at(k) <= hi;
        };
        unsigned b = at(0);
        // Lead bytes 0xC0 and 0xC1 are refused because they could only encode overlong forms.
        if (b >= 0xC2 && b <= 0xDF) return cont(1) ? 2 : 0;
        if (b >= 0xE0 && b <= 0xEF) {
            // After 0xE0 the second byte must be at least 0xA0 (no overlong forms), and after 0xED
            // at most 0x9F, which keeps the surrogate range D800–DFFF out.
            unsigned lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
            return cont(1, lo, hi) && cont(2) ? 3 : 0;
        }
        if (b >= 0xF0 && b <= 0xF4) {
            // 0xF0 requires a second byte of 0x90 or more, and 0xF4 at most 0x8F, which caps the
            // result at U+10FFFF. Lead bytes 0xF5 and above, and stray continuation bytes, fall
            // through to 0.
            unsigned lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
            return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
        }
        return 0;
    }

    // At '"': reads the string into `out`.
    bool string(std::string& out) {
        // Precondition: the cursor is on the opening quote. Runs of plain printable ASCII are
        // appended in one call, and only quotes, escapes, control bytes and non-ASCII bytes leave
        // the inner loop.
        out.clear();
        ++p_;
        while (true) {
            const char* run = p_;
            while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
                   static_cast<unsigned char>(*p_) < 0x80)
                ++p_;
            out.append(run, p_);
            if (p_ == end_) return eof_error();
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') { ++p_; return true; }
            // A raw byte below 0x20 inside a string is refused; it must be written as an escape.
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c >= 0x80) {
                size_t n = utf8_len();
                if (!n) return fail("invalid unicode code point");
                out.append(p_, n);
                p_ += n;
                continue;
            }
            // Escape.
            ++p_;
            if (p_ == end_) return eof_error();
            char e = *p_++;
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u': {
                    unsigned cp = 0;
                    if (!hex4(cp)) return false;
                    // A low-surrogate code without a preceding high one is refused.
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                            return fail("unexpected end of hex escape");
                        p_ += 2;
                        unsigned lo = 0;
                        if (!hex4(lo)) return false;
                        if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    put_utf8(out, cp);
                    break;
                }
                // Steps back so that the error reports the unknown escape letter itself.
                default: --p_; return fail("invalid escape");
            }
        }
    }

    // --- numbers -----------------------------------------------------------

    enum class Num { Unsigned, Negative, Float, Big };

    // At '-' or a digit: reads one JSON number; `text` is its spelling.
    bool number(Num& kind, uint64_t& value, std::string_view& text) {
        // Follows the JSON number grammar. A leading '0' ends the integer part, so in "01" the
        // number read is "0" and the '1' fails later in next(). Digits that would overflow
        // uint64_t set big but are still consumed, so 18446744073709551616 is read as Big.
        const char* start = p_;
        bool neg = at('-');
        if (neg) ++p_;
        if (p_ == end_) return eof_error();
        if (*p_ < '0' || *p_ > '9') return fail("invalid number");
        bool big = false;
        value = 0;
        if (*p_ == '0') ++p_;
        else {
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
                unsigned d = static_cast<unsigned>(*p_ - '0');
                if (value > (UINT64_MAX - d) / 10) big = true;
                else value = value * 10 + d;
                ++p_;
            }
        }
        bool fraction = false;
        if (at('.')) {
            ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return p_ == end_ ? eof_error() : fail("invalid number");
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            fraction = true;
        }
        // An exponent makes the number Float even without a '.', so "1e2" counts as a fraction.
        if (at('e') || at('E')) {
            ++p_;
            if (at('+') || at('-')) ++p_;
            if (p_ == end_ || *p_ < '0' || *p_ > '9') return p_ == end_ ? eof_error() : fail("invalid number");
            while (p_ != end_ && *p_ >= '0' && *p_ <= '9') ++p_;
            fraction = true;
        }
        text = std::string_view(start, static_cast<size_t>(p_ - start));
        // Float outranks Big, which outranks the sign. "-0" counts as Unsigned 0, so it is
        // accepted wherever a whole number is expected.
        kind = fraction ? Num::Float : big ? Num::Big : neg ? (value == 0 ? Num::Unsigned : Num::Negative)
                                                           : Num::Unsigned;
        return true;
    }

    // What stands at p_, for "invalid type" errors; consumes a string.
    bool type_error(const char* expected) {
        // Names the kind of value found, for the error text. Strings and numbers are consumed so
        // the error points past them; brackets are not consumed.
        std::string what;
        if (p_ == end_) return eof_error();
        const char* at_value = p_;
        switch (*p_) {
            case '"': {
                std::string s;
                if (!string(s)) return false;
                std::string q;
                json_text::append_string(q, s);
                what = "string " + q;
                break;
            }
            case '{': what = "map"; break;
            case '[': what = "sequence"; break;
            case 't': what = "boolean `true`"; break;
            case 'f': what = "boolean `false`"; break;
            case 'n': what = "null"; break;
            default:
                if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
                    Num k;
                    uint64_t v;
                    std::string_view t;
                    if (!number(k, v, t)) return false;
                    what = std::string(k == Num::Float || k == Num::Big ? "floating point `" : "integer `") +
                           std::string(t) + "`";
                } else {
                    return fail("expected value");
                }
        }
        // A misspelt literal such as "nul" gives "expected value" instead of a type error, and a
        // correct one is consumed before the error is reported.
        if (what == "null" || what.starts_with("boolean")) {
            // Only a well-spelt literal is a value at all.
            std::string_view lit = what == "null" ? "null" : what == "boolean `true`" ? "true" : "false";
            if (static_cast<size_t>(end_ - p_) < lit.size() || std::string_view(p_, lit.size()) != lit)
                return fail("expected value");
            p_ += lit.size();
        }
        (void)at_value;
        return fail("invalid type: " + what + ", expected " + expected);
    }

    // A whole number no larger than `max`.
    bool uint(uint64_t max, const char* expected, uint64_t& out) {
        ws();
        if (p_ == end_) return eof_error();
        // Anything that cannot start a number becomes a type error naming what was found.
        if (*p_ != '-' && (*p_ < '0' || *p_ > '9')) return type_error(expected);
        const char* start = p_;
        Num k;
        std::string_view t;
        if (!number(k, out, t)) return false;
        // On a range or type failure the cursor returns to the number's start so the error points
        // there. Example: 256 for u8 reads as Unsigned, exceeds 255 and falls through to "invalid
        // value: integer `256`, expected u8". Both 1.0 and numbers too large for uint64_t are
        // reported as floating point.
        switch (k) {
            case Num::Unsigned:
                if (out <= max) return true;
                [[fallthrough]];
            case Num::Negative:
                p_ = start;
                return fail("invalid value: integer `" + std::string(t) + "`, expected " + expected);
            case Num::Float:
            case Num::Big:
                p_ = start;
                return fail("invalid type: floating point `" + std::string(t) + "`, expected " + expected);
        }
        return false;
    }

    // Reads past any JSON value of an unknown field and discards it. Strings land in scratch_,
    // keys must be strings, and duplicate keys are not checked here.
    bool skip(int depth) {
        ws();
        if (p_ == end_) return eof_error();
        if (depth > kMaxSkipDepth) return fail("recursion limit exceeded");
        char c = *p_;
        if (c == '"') return string(scratch_);
        if (c == '{' || c == '[') {
            char close = c == '{' ? '}' : ']';
            bool empty = false, more = true;
            if (!open(close, empty)) return false;
            if (empty) return true;
            while (more) {
                if (c == '{') {
                    ws();
                    if (!at('"')) return p_ == end_ ? eof_error() : fail("key must be a string");
                    if (!string(scratch_) || !expect(':', "`:`")) return false;
                }
                if (!skip(depth + 1) || !next(close, more)) return false;
            }
            return true;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            Num k;
            uint64_t v;
            std::string_view t;
            return number(k, v, t);
        }
        // Literals are matched as prefixes, so in "nullx" the "x" is left for next() to refuse.
        for (std::string_view lit : {"true", "false", "null"}) {
            if (static_cast<size_t>(end_ - p_) >= lit.size() && std::string_view(p_, lit.size()) == lit) {
                p_ += lit.size();
                return true;
            }
        }
        return fail("expected value");
    }

    // --- the six values ----------------------------------------------------

    bool field(int i, QueueMessage& m) {
        ws();
        switch (i) {
            case 0:
                if (!at('"')) return type_error("a string");
                return string(m.id);
            case 1: return payload(m.payload);
            case 2: return headers(m.headers);
            case 3: return timestamp(m.timestamp);
            case 4:
            case 5: {
                uint64_t v;
                if (!uint(UINT32_MAX, "u32", v)) return false;
                (i == 4 ? m.retry_count : m.max_retries) = static_cast<uint32_t>(v);
                return true;
            }
        }
        // Reached only for an index outside 0..5, which neither caller passes.
        return false;
    }

    // The payload must be an array of whole numbers from 0 to 255.
    bool payload(std::string& out) {
        if (!at('[')) return type_error("a sequence");
        bool empty = false, more = true;
        if (!open(']', empty)) return false;
        if (empty) return true;
        // At most one byte per two characters ("0,"); trimmed at the end.
        out.resize(static_cast<size_t>(end_ - p_) / 2 + 1);
        char* w = out.data();
        while (more) {
            // Fast path: a run of compact elements "n," of one to three digits.
            while (end_ - p_ >= 4) {
                unsigned c0 = static_cast<unsigned>(p_[0] - '0'), c1 = static_cast<unsigned>(p_[1] - '0');
                if (c0 > 9) break;
                unsigned v;
                const char* q;
                if (c1 > 9) {
                    v = c0;
                    q = p_ + 1;
                } else {
                    // A single "0," is taken in the branch above. "05," comes here, and the slow
                    // path reads 0 and then fails on the '5'.
                    if (c0 == 0) break;  // a leading zero: the slow path refuses it
                    unsigned c2 = static_cast<unsigned>(p_[2] - '0');
                    if (c2 > 9) {
                        v = c0 * 10 + c1;
                        q = p_ + 2;
                    } else {
                        v = c0 * 100 + c1 * 10 + c2;
                        q = p_ + 3;
                        // Example: "256," breaks here, and uint() then reports it as an invalid
                        // u8.
                        if (v > 255) break;
                    }
                }
                if (*q != ',') break;
                *w++ = static_cast<char>(v);
                p_ = q + 1;
            }
            ws();
            uint64_t u;
            if (!uint(255, "u8", u)) return false;
            *w++ = static_cast<char>(u);
            if (!next(']', more)) return false;
        }
        // Trims the buffer to the bytes actually written.
        out.resize(static_cast<size_t>(w - out.data()));
        return true;
    }

    // Header keys and values must both be strings.
    bool headers(std::map<std::string, std::string>& out) {
        if (!at('{')) return type_error("a map");
        bool empty = false, more = true;
        if (!open('}', empty)) return false;
        if (empty) return true;
        std::string key, value;
        while (more) {
            ws();
            if (!at('"')) return p_ == end_ ? eof_error() : fail("key must be a string");
            if (!string(key) || !expect(':', "`:`")) return false;
            ws();
            if (!at('"')) return type_error("a string");
            if (!string(value)) return false;
            // A repeated header key keeps its last value; duplicate top-level fields are refused
            // instead.
            out.insert_or_assign(key, value);
            if (!next('}', more)) return false;
        }
        return true;
    }

    // Accepts either [secs, nanos] or an object with exactly the two keys secs_since_epoch and
    // nanos_since_epoch. Unknown, repeated or missing keys are refused, and nothing is skipped.
    bool timestamp(Timestamp& out) {
        uint64_t secs = 0, nanos = 0;
        if (at('[')) {
            bool empty = false, more = true;
            if (!open(']', empty)) return false;
            int n = 0;
            while (!empty && more) {
                // A third element is refused before it is read.
                if (n == 2) return fail("invalid length, expected timestamp with 2 elements");
                if (!uint(n == 0 ? UINT64_MAX : UINT32_MAX, n == 0 ? "u64" : "u32", n == 0 ? secs : nanos))
                    return false;
                ++n;
                if (!next(']', more)) return false;
            }
            // An empty array reports "invalid length 0".
            if (n < 2) return fail("invalid length " + std::to_string(n) + ", expected timestamp with 2 elements");
        } else if (at('{')) {
            bool empty = false, more = true;
            if (!open('}', empty)) return false;
            bool seen[2] = {false, false};
            std::string key;
            while (!empty && more) {
                ws();
                if (!at('"')) return p_ == end_ ? eof_error() : fail("key must be a string");
                if (!string(key) || !expect(':', "`:`")) return false;
                int k = key == "secs_since_epoch" ? 0 : key == "nanos_since_epoch" ? 1 : -1;
                if (k < 0)
                    return fail("unknown field `" + key + "`, expected `secs_since_epoch` or `nanos_since_epoch`");
                if (seen[k]) return fail("duplicate field `" + key + "`");
                seen[k] = true;
                if (!uint(k == 0 ? UINT64_MAX : UINT32_MAX, k == 0 ? "u64" : "u32", k == 0 ? secs : nanos))
                    return false;
                if (!next('}', more)) return false;
            }
            if (!seen[0]) return fail("missing field `secs_since_epoch`");
            if (!seen[1]) return fail("missing field `nanos_since_epoch`");
        } else {
            return type_error("struct SystemTime");
        }
        // Nanoseconds may be as large as a u32, and whole seconds in them are carried over. For
        // example, nanos 2,500,000,000 adds 2 to secs and leaves 500,000,000.
        uint64_t carry = nanos / 1'000'000'000u;
        if (secs > UINT64_MAX - carry) return fail("overflow deserializing SystemTime");
        out = {secs + carry, static_cast<uint32_t>(nanos % 1'000'000'000u)};
        return true;
    }

    // Fields may come in any order. Unknown keys are skipped, each known field may appear once,
    // and all six are required, with the first missing one in kFields order reported.
    bool object(QueueMessage& m) {
        bool empty = false, more = true;
        if (!open('}', empty)) return false;
        bool seen[6] = {};
        // key aliases scratch_, which skip() overwrites. This works only because key is not used
        // after the skip.
        std::string& key = scratch_;
        while (!empty && more) {
            ws();
            if (!at('"')) return p_ == end_ ? eof_error() : fail("key must be a string");
            if (!string(key) || !expect(':', "`:`")) return false;
            int i = -1;
            for (int k = 0; k < 6; ++k)
                if (key == kFields[k]) { i = k; break; }
            if (i < 0) {
                if (!skip(1)) return false;
            } else {
                if (seen[i]) return fail(std::string("duplicate field `") + kFields[i] + "`");
                seen[i] = true;
                if (!field(i, m)) return false;
            }
            if (!next('}', more)) return false;
        }
        for (int k = 0; k < 6; ++k)
            if (!seen[k]) return fail(std::string("missing field `") + kFields[k] + "`");
        return true;
    }

    // The fields are read by position, in kFields order, and exactly six are required.
    bool array(QueueMessage& m) {
        bool empty = false, more = true;
        if (!open(']', empty)) return false;
        int n = 0;
        while (!empty && more) {
            if (n == 6) return fail("invalid length, expected struct ZORVQueueMessage with 6 elements");
            if (!field(n, m)) return false;
            ++n;
            if (!next(']', more)) return false;
        }
        if (n < 6)
            return fail("invalid length " + std::to_string(n) + ", expected struct ZORVQueueMessage with 6 elements");
        return true;
    }
};

}  // namespace

// A new Reader per call, so no state is carried between documents.
Result<QueueMessage> from_json(std::string_view text) { return Reader(text).message(); }

// ---------------------------------------------------------------------------
// The shared batch bodies.

Async<Result<>> QueueProducer::send_multi(const std::vector<QueueMessage>& messages) {
    // The messages are sent one at a time in order. The first failure is returned, and the
    // messages before it stay sent.
    for (const QueueMessage& m : messages) {
        Result<> r = co_await send(m);
        if (!r) co_return r;
    }
    co_return Result<>{};
}

namespace {

// The receive's error, of its own kind, telling also that giving back what
// was taken before it failed.
Error with_hand_back_failure(const Error& received, size_t taken, const Error& handing_back) {
    // The note counts the messages whose hand-back failed, e.g. "handing back the 3 messages ...".
    // A CircularDependency error is returned unchanged, so the note is dropped. Otherwise the note
    // is appended to the second text field when the kind has two fields, and to the first when it
    // has one.
    std::string note = taken == 1 ? "; handing back the message received before it also failed: "
                                  : "; handing back the " + std::to_string(taken) +
                                        " messages received before it also failed: ";
    note += handing_back.display();
    if (received.kind() == ErrorKind::CircularDependency) return received;  // no text to carry the note
    if (error_info(received.kind()).field_count == 2)
        return Error(received.kind(), received.field(0), received.field(1) + note);
    return Error(received.kind(), received.field(0) + note);
}

}  // namespace

// Calls receive() count times. An empty result from receive() is kept as an empty slot and does
// not end the loop, so the output always has count entries; a count of 0 gives an empty vector.
Async<Result<std::vector<std::optional<QueueMessage>>>> QueueConsumer::receive_multi(uint64_t count) {
    std::vector<std::optional<QueueMessage>> out;
    for (uint64_t i = 0; i < count; ++i) {
        Result<std::optional<QueueMessage>> r = co_await receive();
        // Messages received so far are nacked back before the error is returned. If that also
        // fails, the returned error carries a note saying so.
        if (!r) {
            // The caller gets only the error: what was taken goes back.
            std::vector<QueueMessage> taken;
            for (auto& m : out)
                if (m) taken.push_back(std::move(*m));
            if (!taken.empty()) {
                const size_t n = taken.size();
                Result<> back = co_await hand_back(std::move(taken));
                if (!back) co_return zorv::fail(with_hand_back_failure(r.error(), n, back.error()));
            }
            co_return zorv::fail(std::move(r.error()));
        }
        out.push_back(std::move(*r));
    }
    co_return out;
}

// Acknowledges the ids one at a time in order and stops at the first failure; the earlier acks
// stand.
Async<Result<>> QueueConsumer::ack_multi(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
        Result<> r = co_await ack(id);
        if (!r) co_return r;
    }
    co_return Result<>{};
}

Async<Result<>> QueueConsumer::pause() {
    // Only sets the flag, with release ordering, and completes at once.
    paused_.store(true, std::memory_order_release);
    co_return Result<>{};
}

Async<Result<>> QueueConsumer::resume() {
    paused_.store(false, std::memory_order_release);
    co_return Result<>{};
}

// Every message is nacked even after a failure, and only the first failure is returned; success is
// returned when all nacks succeed.
Async<Result<>> QueueConsumer::hand_back(std::vector<QueueMessage> messages) {
    Result<> first;
    for (auto& m : messages) {
        Result<> r = co_await nack(m.id);
        if (!r && first) first = std::move(r);
    }
    co_return first;
}

}  // namespace zorv::queue
