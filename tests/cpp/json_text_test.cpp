#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "core/json_text.hpp"

using zorv::json_text::append_string;
using zorv::json_text::format_double;

namespace {

std::string json_quoted(std::string_view s) {
    std::string out;
    append_string(out, s);
    return out;
}

}  // namespace

TEST(JsonText, StringsMatchTheLibrary) {
    const std::string cases[] = {
        "",
        "plain",
        "quote \" and backslash \\",
        "slash / and del \x7F",
        std::string("nul \0 bell \a bs \b ff \f nl \n cr \r tab \t esc \x1B unit \x1F", 43),
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
    };
    for (const auto& s : cases) EXPECT_EQ(json_quoted(s), nlohmann::json(s).dump()) << s;
}

TEST(JsonText, InvalidUtf8BecomesReplacementCharacter) {
    EXPECT_EQ(json_quoted("a\xFF" "b"), "\"a\xEF\xBF\xBD" "b\"");
    EXPECT_EQ(json_quoted("\xC3"), "\"\xEF\xBF\xBD\"");            // truncated sequence
    EXPECT_EQ(json_quoted("\xED\xA0\x80"), "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"");  // surrogate
    EXPECT_FALSE(zorv::text::valid_utf8("\xC0\xAF"));  // overlong
    EXPECT_TRUE(zorv::text::valid_utf8("\xF4\x8F\xBF\xBF"));
}

TEST(JsonText, ShortestRoundTripFloats) {
    const std::pair<double, const char*> cases[] = {
        {1.5e-7, "1.5e-7"},   {1e-6, "1e-6"},       {1e-5, "0.00001"},   {1.5e-5, "0.000015"},
        {0.1, "0.1"},         {1.0, "1.0"},          {-2.5, "-2.5"},      {123.456, "123.456"},
        {1e15, "1000000000000000.0"},                {1e16, "1e+16"},     {1.2345e20, "1.2345e+20"},
        {0.0, "0.0"},         {-0.0, "-0.0"},        {5e-324, "5e-324"},  {1.7976931348623157e308, "1.7976931348623157e+308"},
        {0.30000000000000004, "0.30000000000000004"},
    };
    for (auto [d, text] : cases) {
        EXPECT_EQ(format_double(d), text);
        EXPECT_EQ(std::strtod(format_double(d).c_str(), nullptr), d) << text;
    }
    EXPECT_EQ(format_double(std::numeric_limits<double>::quiet_NaN()), "null");
}

TEST(JsonText, PrettyLayout) {
    auto v = zorv::json_text::parse(R"({"b": [1, 2.50, {"x": null}], "a": {}, "c": [], "d": "t\u00e9"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(*zorv::json_text::pretty(*v),
              "{\n"
              "  \"a\": {},\n"
              "  \"b\": [\n"
              "    1,\n"
              "    2.5,\n"
              "    {\n"
              "      \"x\": null\n"
              "    }\n"
              "  ],\n"
              "  \"c\": [],\n"
              "  \"d\": \"t\xC3\xA9\"\n"
              "}");
}

TEST(JsonText, ParseKeepsLastDuplicateAndLimitsDepth) {
    EXPECT_EQ((*zorv::json_text::parse(R"({"a":1,"a":2})"))["a"], 2);
    auto nested = [](int n) { return std::string(static_cast<size_t>(n), '[') + std::string(static_cast<size_t>(n), ']'); };
    auto ok = zorv::json_text::parse(nested(zorv::json_text::kMaxDepth));
    ASSERT_TRUE(ok);
    EXPECT_TRUE(zorv::json_text::pretty(*ok));
    EXPECT_FALSE(zorv::json_text::parse(nested(100000)));
    auto bad = zorv::json_text::parse("{\"a\": }");
    ASSERT_FALSE(bad);
    EXPECT_NE(bad.error().field(0).find("syntax error"), std::string::npos);
}
