// Every rule and ready-made validator on any bytes: each gives a finding or
// none, never a crash or a hang, and agrees with a plain reading of what it
// checks where one is short to write (integers, IPv4 octets, lengths, UTF-8
// repair). The first byte sets the rules' numeric bounds; the rest is the
// value.
// links: zorv_fuzz_services
#include <charconv>
#include <cstring>

#include "fuzz_check.hpp"
#include "validation/rules.hpp"
#include "validation/unicode.hpp"
#include "validation/validator.hpp"

namespace v = zorv::validation;

namespace {

// Sign and ASCII digits, read by the standard library.
std::optional<std::optional<int64_t>> plain_integer(std::string_view s) {
    std::string_view body = s;
    if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
    if (body.empty()) return std::nullopt;
    for (char c : body)
        if (c < '0' || c > '9') return std::nullopt;
    std::string text(s[0] == '+' ? s.substr(1) : s);
    int64_t value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::optional<int64_t>{};
    return std::optional<int64_t>{value};
}

bool plain_ipv4(std::string_view s) {
    int groups = 0;
    size_t i = 0;
    while (true) {
        size_t digits = 0;
        unsigned value = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && digits < 4) {
            value = value * 10 + static_cast<unsigned>(s[i] - '0');
            ++i, ++digits;
        }
        if (digits == 0 || digits > 3 || value > 255) return false;
        ++groups;
        if (i == s.size()) return groups == 4;
        if (s[i] != '.' || groups == 4) return false;
        ++i;
    }
}

size_t plain_code_points(std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

void check_result(const v::ValidationResult& r, std::string_view field, bool utf8) {
    FUZZ_CHECK(r.is_valid() == r.errors().empty());
    for (const auto& e : r.errors()) {
        FUZZ_CHECK(e.field == field && !e.code.empty() && !e.message.empty());
        if (utf8) FUZZ_CHECK(zorv::text::valid_utf8(e.message));
    }
    std::string text = r.to_string();
    FUZZ_CHECK(r.is_valid() ? text == "Validation passed" : text.starts_with("Validation failed with "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t knob = data[0];
    std::string_view value = as_text(data + 1, size - 1);
    const bool utf8 = zorv::text::valid_utf8(value);

    // Bounds around the interesting edges: small, and the ends of int64.
    const int64_t lo = knob & 0x80 ? INT64_MIN + (knob & 7) : static_cast<int64_t>(knob & 0x0F) - 8;
    const int64_t hi = knob & 0x40 ? INT64_MAX - (knob & 7) : static_cast<int64_t>(knob & 0x3F);
    const uint64_t len = knob & 0x1F;

    const v::RulePtr rules[] = {
        v::url_rule(), v::uuid_rule(), v::email_rule(), v::range_rule(lo, hi), v::base64_rule(),
        v::numeric_rule(), v::contains_rule(std::string(value.substr(0, knob % 4))),
        v::contains_rule(std::string(value.substr(value.size() / 2))), v::max_value_rule(hi),
        v::min_value_rule(lo), v::not_empty_rule(), v::ip_address_rule(), v::max_length_rule(len),
        v::min_length_rule(len), v::alphanumeric_rule()};
    for (const auto& rule : rules) {
        FUZZ_CHECK(!rule->name().empty());
        auto f = rule->validate(value);
        if (f) {
            FUZZ_CHECK(f->field == "value" && !f->code.empty() && !f->message.empty());
            if (utf8) FUZZ_CHECK(zorv::text::valid_utf8(f->message));
        }
    }

    // The integer reader against the standard library's.
    auto n = v::parse_integer(value);
    if (auto plain = plain_integer(value)) {
        if (*plain) FUZZ_CHECK(n.kind == v::NumberKind::Integer && n.value == **plain);
        else FUZZ_CHECK(n.kind == v::NumberKind::OutOfRange);
    } else {
        FUZZ_CHECK(n.kind != v::NumberKind::Integer);
    }
    bool in_range = n.kind == v::NumberKind::Integer && n.value >= lo && n.value <= hi;
    if (n.kind != v::NumberKind::NotNumber) FUZZ_CHECK(!v::range_rule(lo, hi)->validate(value) == in_range);
    else FUZZ_CHECK(!v::range_rule(lo, hi)->validate(value));

    FUZZ_CHECK(!v::ip_address_rule()->validate(value) == plain_ipv4(value));

    // Lengths in code points; a stray byte is one, and repair keeps the count.
    std::string repaired = v::repair_utf8(value);
    FUZZ_CHECK(zorv::text::valid_utf8(repaired));
    if (utf8) FUZZ_CHECK(repaired == value);
    size_t points = v::code_points(value);
    FUZZ_CHECK(points == v::code_points(repaired));
    FUZZ_CHECK(points == plain_code_points(repaired));
    FUZZ_CHECK(!v::max_length_rule(len)->validate(value) == (points <= len));
    FUZZ_CHECK(!v::min_length_rule(len)->validate(value) == (points >= len));

    // Trimming takes whole code points from the ends only.
    std::string_view trimmed = v::trim_white_space(value);
    FUZZ_CHECK(trimmed.data() >= value.data() && trimmed.data() + trimmed.size() <= value.data() + value.size());
    FUZZ_CHECK(v::trim_white_space(trimmed) == trimmed);
    if (utf8) FUZZ_CHECK(zorv::text::valid_utf8(trimmed));
    FUZZ_CHECK(!v::not_empty_rule()->validate(value) == !trimmed.empty());

    (void)v::is_absolute_url(value);
    // The pattern rewrite touches only escapes and named groups.
    auto pattern = v::unicode_pattern(value);
    if (value.find('\\') == std::string_view::npos && value.find("(?<") == std::string_view::npos)
        FUZZ_CHECK(pattern.has_value() && *pattern == value);

    check_result(v::validators::email(value), "email", utf8);
    check_result(v::validators::username(value), "username", utf8);
    check_result(v::validators::password(value), "password", utf8);
    check_result(v::validators::url(value), "url", utf8);
    check_result(v::validators::ip(value), "ip", utf8);
    check_result(v::validators::not_empty("f", value), "f", utf8);
    check_result(v::validators::length("g", value, len / 2, len), "g", utf8);
    check_result(v::ValidationRunner("h").validate_value(std::nullopt), "h", true);
    return 0;
}
