// The queue message: creation, its JSON form in both directions, and the
// shared batch bodies of the producer and consumer interfaces.
#include <gtest/gtest.h>

#include <deque>
#include <regex>

#include "core/async.hpp"
#include "queue/core.hpp"

namespace zorv::queue {
namespace {

// All fields are fixed, so its JSON can be compared byte for byte with kAbcJson. Headers stay
// empty and the counts keep their defaults, which kAbcJson shows as 0 and 3.
QueueMessage abc() {
    QueueMessage m;
    m.id = "2f1e0c4a-9a55-4a8e-8f77-0d1b2c3d4e5f";
    m.payload = "abc";
    m.timestamp = {1700000000, 123456789};
    return m;
}

// The payload is written as an array of byte values: "abc" becomes 97, 98, 99. The timestamp is an
// object of seconds and nanoseconds, and keys come in a fixed order.
const std::string kAbcJson =
    R"({"id":"2f1e0c4a-9a55-4a8e-8f77-0d1b2c3d4e5f","payload":[97,98,99],"headers":{},)"
    R"("timestamp":{"secs_since_epoch":1700000000,"nanos_since_epoch":123456789},"retry_count":0,"max_retries":3})";

TEST(QueueMessage, NewMessageHasFreshIdAndDefaults) {
    QueueMessage a = QueueMessage::make("x"), b = QueueMessage::make("x");
    // The id must have the standard random (version 4) UUID text form, in lowercase hex.
    EXPECT_TRUE(std::regex_match(a.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << a.id;
    EXPECT_NE(a.id, b.id);
    EXPECT_TRUE(a.headers.empty());
    EXPECT_EQ(a.retry_count, 0u);
    EXPECT_EQ(a.max_retries, 3u);
    // The timestamp comes from the clock: it must lie after a fixed point, not be left at zero.
    EXPECT_GT(a.timestamp.secs, 1'600'000'000u);
}

TEST(QueueMessage, WritesCompactJsonInKeyOrder) {
    EXPECT_EQ(to_json(abc()), kAbcJson);
    QueueMessage m = abc();
    // Bytes are written as unsigned numbers, so 0xff becomes 255, not -1, and a newline becomes
    // 10.
    m.payload = std::string("\x00\xff\n", 3);
    // A quote in a key is escaped. The UTF-8 value bytes pass through unescaped, while the newline
    // is escaped.
    m.headers = {{"k\"", "\xc3\xa9t\xc3\xa9\n"}};
    // The largest 32-bit count is written in full.
    m.retry_count = 4294967295u;
    EXPECT_EQ(to_json(m),
              R"({"id":"2f1e0c4a-9a55-4a8e-8f77-0d1b2c3d4e5f","payload":[0,255,10],"headers":{"k\"":"été\n"},)"
              R"("timestamp":{"secs_since_epoch":1700000000,"nanos_since_epoch":123456789},)"
              R"("retry_count":4294967295,"max_retries":3})");
    EXPECT_EQ(to_json_array({}), "[]");
    // The array form is the single messages joined by commas, with no spaces.
    EXPECT_EQ(to_json_array({abc(), abc()}), "[" + kAbcJson + "," + kAbcJson + "]");
}

TEST(QueueMessage, RoundTripsEveryByteAndField) {
    QueueMessage m = QueueMessage::make({});
    // Every byte value from 0 to 255 in one payload.
    for (int i = 0; i < 256; ++i) m.payload += static_cast<char>(i);
    // Headers include non-ASCII text, an empty key and value, a control character, and a
    // backslash, slash and quote.
    m.headers = {{"a", "1"}, {"ключ", "значение"}, {"", ""}, {"\x01", "\\/\""}};
    m.retry_count = 7;
    m.max_retries = 0;
    // The largest seconds value and the largest nanoseconds value below one second must both
    // survive the round trip.
    m.timestamp = {UINT64_MAX, 999'999'999};
    auto back = from_json(to_json(m));
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, m);
}

// Documents the reader accepts, each giving the abc() message unless `edit`
// says how it differs.
struct Accept {
    // A null edit means the expected message is abc() unchanged.
    const char* name;
    std::string text;
    void (*edit)(QueueMessage&);
};

TEST(QueueMessage, ReaderAccepts) {
    const std::string ts = R"("timestamp":{"secs_since_epoch":1700000000,"nanos_since_epoch":123456789})";
    const std::string id = R"("id":"2f1e0c4a-9a55-4a8e-8f77-0d1b2c3d4e5f")";
    // Cases include the six-element array form in field order, the timestamp as a [secs, nanos]
    // pair, and nanoseconds past one second carried into seconds. The carry case is 10 s plus
    // 1,500,000,000 ns, giving 11 s plus 500,000,000 ns.
    const Accept cases[] = {
        {"written form", kAbcJson, nullptr},
        {"other key order",
         R"({"max_retries":3,"retry_count":0,)" + ts + R"(,"headers":{},"payload":[97,98,99],)" + id + "}", nullptr},
        {"unknown members skipped, any value",
         "{\"x\":{\"a\":[1,2.5e3,{\"b\":null}],\"c\":\"\\u00e9\"}," + id +
             R"(,"payload":[97,98,99],"y":true,"headers":{},)" + ts + R"(,"retry_count":0,"max_retries":3,"z":-1})",
         nullptr},
        {"six-element array",
         R"(["2f1e0c4a-9a55-4a8e-8f77-0d1b2c3d4e5f",[97,98,99],{},{"nanos_since_epoch":123456789,"secs_since_epoch":1700000000},0,3])",
         nullptr},
        {"whitespace around and inside", " \n\t{ " + id + " , \"payload\" : [ 97 , 98,99 ] ,\"headers\":{ },\r\n" + ts +
                                             R"(,"retry_count":0,"max_retries":3}  )",
         nullptr},
        {"timestamp as pair", "{" + id + R"(,"payload":[97,98,99],"headers":{},"timestamp":[1700000000,123456789],"retry_count":0,"max_retries":3})",
         nullptr},
        {"surplus nanoseconds carry",
         "{" + id + R"(,"payload":[97,98,99],"headers":{},"timestamp":{"secs_since_epoch":10,"nanos_since_epoch":1500000000},"retry_count":0,"max_retries":3})",
         [](QueueMessage& m) { m.timestamp = {11, 500'000'000}; }},
        {"repeated header keeps the later value, escapes decoded",
         "{" + id + R"(,"payload":[],"headers":{"h":"1","h":"2","\ud83d\ude00":"\u0041\/"},)" + ts +
             R"(,"retry_count":0,"max_retries":3})",
         [](QueueMessage& m) {
             // An empty payload array gives an empty payload.
             m.payload.clear();
             m.headers = {{"h", "2"}, {"\xf0\x9f\x98\x80", "A/"}};
         }},
        {"escaped key names",
         R"({"\u0069d":"2f1e0c4a-9a55-4a8e-8f77-0d1b2c3d4e5f","payload":[97,98,99],"headers":{},)" + ts +
             R"(,"retry_count":0,"max_retries":3})",
         nullptr},
        {"largest counts, minus zero", "{" + id + R"(,"payload":[97,98,-0],"headers":{},)" + ts +
                                           R"(,"retry_count":4294967295,"max_retries":0})",
         [](QueueMessage& m) {
             // -0 is read as the byte 0. The string is built with an explicit length so that zero
             // byte is kept.
             m.payload = std::string("ab\0", 3);
             m.retry_count = 4294967295u;
             m.max_retries = 0;
         }},
    };
    for (const Accept& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = from_json(c.text);
        ASSERT_TRUE(got) << got.error().display();
        // want is rebuilt for every case, so an edit never leaks into the next case.
        QueueMessage want = abc();
        if (c.edit) c.edit(want);
        EXPECT_EQ(*got, want);
    }
}

struct Reject {
    std::string text;
    // Only a fragment is matched, so a case need not spell out the whole message.
    const char* error;  // a part of the error text
};

TEST(QueueMessage, ReaderRejectsWithSerdeError) {
    const std::string id = R"("id":"x")";
    const std::string ts = R"("timestamp":{"secs_since_epoch":1,"nanos_since_epoch":2})";
    // Builds a complete message around one payload and one tail of counts, so each case changes a
    // single field.
    auto doc = [&](const std::string& payload, const std::string& rest = R"("retry_count":0,"max_retries":3)") {
        return "{" + id + ",\"payload\":" + payload + ",\"headers\":{}," + ts + "," + rest + "}";
    };
    // Several documents are incomplete on purpose. The first bad member is reported before any
    // missing-field check: {"id":"x","headers":{"a":1}} fails on the header's type, not on the
    // missing payload.
    const Reject cases[] = {
        {"", "EOF while parsing a value"},
        {"   ", "EOF while parsing a value"},
        {"{", "EOF"},
        {kAbcJson.substr(0, kAbcJson.size() - 1), "EOF"},
        {kAbcJson + "x", "trailing characters"},
        {kAbcJson + kAbcJson, "trailing characters"},
        {"null", "invalid type: null, expected struct ZORVQueueMessage"},
        {"\"abc\"", "invalid type: string \"abc\", expected struct ZORVQueueMessage"},
        {"42", "invalid type: integer `42`, expected struct ZORVQueueMessage"},
        {"true", "expected struct ZORVQueueMessage"},
        {R"(["x",[],{},[1,2],0])", "invalid length 5, expected struct ZORVQueueMessage with 6 elements"},
        {"[]", "invalid length 0, expected struct ZORVQueueMessage with 6 elements"},
        {R"(["x",[],{},[1,2],0,3,4])", "expected struct ZORVQueueMessage with 6 elements"},
        {"{" + id + R"(,"payload":[],)" + ts + R"(,"retry_count":0,"max_retries":3})", "missing field `headers`"},
        {"{}", "missing field `id`"},
        {R"({"id":"a","id":"b"})", "duplicate field `id`"},
        {doc("[1,256]"), "invalid value: integer `256`, expected u8"},
        {doc("[-1]"), "invalid value: integer `-1`, expected u8"},
        {doc("[1.0]"), "invalid type: floating point `1.0`, expected u8"},
        {doc("[1e2]"), "floating point"},
        {doc("[01]"), "expected `,` or `]`"},
        {doc("\"abc\""), "invalid type: string \"abc\", expected a sequence"},
        {doc("[null]"), "invalid type: null, expected u8"},
        {doc("[1,]"), "expected value"},
        {doc("[]", R"("retry_count":-1,"max_retries":3)"), "invalid value: integer `-1`, expected u32"},
        {doc("[]", R"("retry_count":0,"max_retries":1.5)"), "invalid type: floating point `1.5`, expected u32"},
        {doc("[]", R"("retry_count":4294967296,"max_retries":3)"), "invalid value: integer `4294967296`"},
        {doc("[]", R"("retry_count":99999999999999999999999,"max_retries":3)"), "floating point"},
        {doc("[]", R"("retry_count":null,"max_retries":3)"), "invalid type: null, expected u32"},
        {R"({"id":1})", "invalid type: integer `1`, expected a string"},
        {R"({"id":null})", "invalid type: null"},
        {R"({"id":"x","headers":{"a":1}})", "invalid type: integer `1`, expected a string"},
        {R"({"id":"x","headers":[]})", "invalid type: sequence, expected a map"},
        {R"({"id":"x","timestamp":{"secs_since_epoch":1,"nanos_since_epoch":2,"extra":3}})", "unknown field `extra`"},
        {R"({"id":"x","timestamp":{"secs_since_epoch":1,"secs_since_epoch":2}})", "duplicate field `secs_since_epoch`"},
        {R"({"id":"x","timestamp":{"secs_since_epoch":1}})", "missing field `nanos_since_epoch`"},
        {R"({"id":"x","timestamp":[1]})", "invalid length 1"},
        {R"({"id":"x","timestamp":[1,2,3]})", "invalid length"},
        {R"({"id":"x","timestamp":[1,4294967296]})", "expected u32"},
        {R"({"id":"x","timestamp":[18446744073709551615,1000000000]})", "overflow"},
        {R"({"id":"x","timestamp":"now"})", "invalid type: string \"now\""},
        {"{\"id\":\"a\x01\"}", "control character"},
        {"{\"id\":\"\xff\"}", "invalid unicode code point"},
        {R"({"id":"\ud800"})", "unexpected end of hex escape"},
        {R"({"id":"\udc00"})", "lone leading surrogate"},
        {R"({"id":"\q"})", "invalid escape"},
        {R"({"id":"x" "payload":[]})", "expected `,` or `}`"},
        {R"({id:"x"})", "key must be a string"},
        {"{\"z\":" + std::string(200, '[') + std::string(200, ']') + "}", "recursion limit exceeded"},
        {R"({"z":tru})", "expected value"},
        {R"({"z":-})", "invalid number"},
    };
    for (const Reject& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 120));
        auto got = from_json(c.text);
        ASSERT_FALSE(got);
        // Every rejection has the Serde kind, whatever the cause, and its text starts with the
        // same prefix.
        EXPECT_EQ(got.error().kind(), ErrorKind::Serde);
        EXPECT_NE(got.error().display().find(c.error), std::string::npos) << got.error().display();
        EXPECT_TRUE(got.error().display().starts_with("Serialization error: "));
    }
}

TEST(QueueMessage, HostileInputEndsInAnErrorNotACrash) {
    // Deep nesting in a skipped member, and a huge document of junk.
    std::string deep = "{\"z\":" + std::string(1'000'000, '[');
    EXPECT_FALSE(from_json(deep));
    // A million-digit number does not fit an integer and is reported as a floating point value,
    // which a byte cannot be.
    std::string big = "{\"id\":\"x\",\"payload\":[" + std::string(1'000'000, '9') + "]}";
    auto r = from_json(big);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().display().find("floating point"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The shared batch bodies, over a scripted producer and consumer.

struct ScriptedProducer : QueueProducer {
    // The ids of successful sends, in order.
    std::vector<std::string> sent;
    // Compared with the number of sends that succeeded. With fail_at 1, the first send works and
    // the second fails. It is then cleared, so only one call fails.
    size_t fail_at = SIZE_MAX;  // index of the send() call that fails
    Async<Result<>> send(QueueMessage m) override {
        if (sent.size() == fail_at) {
            fail_at = SIZE_MAX;
            co_return fail(Error::other("send failed"));
        }
        sent.push_back(m.id);
        co_return Result<>{};
    }
    Async<Result<>> send_batch(std::vector<QueueMessage>) override { co_return Result<>{}; }
};

struct ScriptedConsumer : QueueConsumer {
    // Each receive pops the next scripted result. An empty script gives "no message".
    std::deque<Result<std::optional<QueueMessage>>> script;
    std::vector<std::string> acked, nacked;
    std::vector<QueueMessage> given_back;
    size_t receives = 0;
    // Fails the ack tried while exactly one id has been acked, which is the second call.
    bool fail_ack_2 = false;
    bool fail_nack = false;
    Async<Result<std::optional<QueueMessage>>> receive() override {
        ++receives;
        if (script.empty()) co_return std::optional<QueueMessage>{};
        auto r = std::move(script.front());
        script.pop_front();
        co_return r;
    }
    Async<Result<>> ack(std::string id) override {
        if (fail_ack_2 && acked.size() == 1) co_return fail(Error::other("ack failed"));
        acked.push_back(id);
        co_return Result<>{};
    }
    Async<Result<>> nack(std::string id) override {
        if (fail_nack) co_return fail(Error::other("nack failed"));
        nacked.push_back(id);
        co_return Result<>{};
    }
    Async<Result<>> pause() override { co_return Result<>{}; }
    Async<Result<>> resume() override { co_return Result<>{}; }
};

QueueMessage msg(std::string id) {
    QueueMessage m;
    m.id = std::move(id);
    return m;
}

TEST(QueueBatchBodies, SendMultiStopsAtFirstFailureAndKeepsTheCallersList) {
    ScriptedProducer p;
    std::vector<QueueMessage> three = {msg("a"), msg("b"), msg("c")};
    // An empty list succeeds without a single send.
    EXPECT_TRUE(run_blocking(p.send_multi({})));
    EXPECT_TRUE(p.sent.empty());
    p.fail_at = 1;
    auto r = run_blocking(p.send_multi(three));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "send failed");
    // "a" was sent, "b" failed and "c" was never tried.
    EXPECT_EQ(p.sent, std::vector<std::string>{"a"});
    // The caller's list is untouched after the failure.
    EXPECT_EQ(three.size(), 3u);
    EXPECT_EQ(three[1].id, "b");
}

TEST(QueueBatchBodies, AckMultiStopsAtFirstFailure) {
    ScriptedConsumer c;
    EXPECT_TRUE(run_blocking(c.ack_multi({})));
    c.fail_ack_2 = true;
    auto r = run_blocking(c.ack_multi({"1", "2", "3"}));
    ASSERT_FALSE(r);
    // Only "1" was acked: "3" is never tried after "2" fails.
    EXPECT_EQ(c.acked, std::vector<std::string>{"1"});
}

TEST(QueueBatchBodies, ReceiveMultiKeepsEmptyEntriesAndHandsBackOnFailure) {
    ScriptedConsumer c;
    auto none = run_blocking(c.receive_multi(0));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    // A count of zero makes no receive call at all.
    EXPECT_EQ(c.receives, 0u);

    c.script.push_back(std::optional<QueueMessage>(msg("m1")));
    auto two = run_blocking(c.receive_multi(2));
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0]->id, "m1");
    // The second receive found nothing, and that is kept as an empty entry rather than shortening
    // the result.
    EXPECT_FALSE((*two)[1]);

    // Fails on the third receive: the two messages taken are not dropped.
    c.script.push_back(std::optional<QueueMessage>(msg("x")));
    c.script.push_back(std::optional<QueueMessage>{});
    c.script.push_back(fail(Error::other("broken")));
    c.script.push_back(std::optional<QueueMessage>(msg("never")));
    auto r = run_blocking(c.receive_multi(4));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "broken");
    // Of the receives before the failure, only "x" held a message. The empty one has nothing to
    // give back, so only "x" is nacked.
    EXPECT_EQ(c.nacked, std::vector<std::string>{"x"});  // the default hand_back
    // Only "never" remains in the script, so receiving stopped at the failure.
    EXPECT_EQ(c.script.size(), 1u);                       // no receive after the failure

    // Giving them back fails too: the receive's error, of its kind, says so.
    c.script.clear();
    c.fail_nack = true;
    const std::pair<size_t, std::string> takes[] = {
        {1, "Serialization error: bad; handing back the message received before it also failed: nack failed"},
        {2, "Serialization error: bad; handing back the 2 messages received before it also failed: nack failed"},
    };
    for (const auto& [taken, text] : takes) {
        for (size_t i = 0; i < taken; ++i) c.script.push_back(std::optional<QueueMessage>(msg("y")));
        c.script.push_back(fail(Error::serde("bad")));
        // Asks for two more than are scripted, so the failure comes before the count is reached.
        auto failed = run_blocking(c.receive_multi(taken + 2));
        ASSERT_FALSE(failed);
        // The combined error keeps the kind of the receive's failure and counts the messages it
        // could not give back, using the singular for one.
        EXPECT_EQ(failed.error().kind(), ErrorKind::Serde);
        EXPECT_EQ(failed.error().display(), text);
    }
}

}  // namespace
}  // namespace zorv::queue
