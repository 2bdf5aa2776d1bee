// Redis URLs: redis://, unix:// and redis+unix://; rediss:// is refused since
// the client has no TLS.
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <charconv>

#include "cache/backends/redis.hpp"
#include "core/text.hpp"

namespace zorv::cache {
namespace {

// A database number: decimal digits only.
std::optional<int64_t> parse_db(std::string_view text) {
    // from_chars accepts a leading minus for this signed type, so "-3" parses and is then turned
    // away by db < 0. "4x" fails because end stops before the text's end, and "" fails on the
    // explicit empty test.
    int64_t db = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), db);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || db < 0) return std::nullopt;
    return db;
}

}  // namespace

std::expected<RedisEndpoint, std::string> parse_redis_url(std::string_view text) {
    // parse_uri requires a scheme, so a scheme-less reference fails here and comes back as
    // "Invalid URL: " plus the library's message.
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::unexpected("Invalid URL: " + parsed.error().message());
    const boost::urls::url_view& url = *parsed;

    RedisEndpoint ep;
    if (url.has_userinfo()) {
        ep.username = url.user();
        if (url.has_password()) ep.password = url.password();
    }

    std::string_view scheme = url.scheme();
    if (text::ascii_iequals(scheme, "redis")) {
        ep.host = url.host_address();
        if (ep.host.empty()) return std::unexpected(std::string("Missing hostname"));
        if (url.has_port() && !url.port().empty()) {
            std::string_view p = url.port();
            unsigned v = 0;
            auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
            // Because v is unsigned, a sign is rejected; "0" and "70000" fail the range test.
            if (ec != std::errc() || end != p.data() + p.size() || v == 0 || v > 65535)
                return std::unexpected("Invalid port: " + std::string(p));
            ep.port = static_cast<uint16_t>(v);
        }
        std::string path = url.path();
        // An absent path or "/" keeps db 0, "/2" gives db 2, and "/2/x" fails because parse_db
        // sees "2/x".
        if (!path.empty() && path != "/") {
            auto db = parse_db(std::string_view(path).substr(1));
            if (!db) return std::unexpected("Invalid database number: " + path.substr(1));
            ep.db = *db;
        }
        return ep;
    }
    if (text::ascii_iequals(scheme, "unix") || text::ascii_iequals(scheme, "redis+unix")) {
        ep.socket_path = url.path();
        if (ep.socket_path.empty()) return std::unexpected(std::string("Missing socket path"));
        // Every "db" parameter is checked, and the last valid one wins; other parameters are
        // ignored.
        for (auto param : url.params()) {
            if (param.key != "db") continue;
            auto db = parse_db(param.value);
            if (!db) return std::unexpected("Invalid database number: " + param.value);
            ep.db = *db;
        }
        return ep;
    }
    if (text::ascii_iequals(scheme, "rediss"))
        return std::unexpected(std::string("TLS (rediss://) is not supported by this client"));
    return std::unexpected("Unsupported URL scheme: " + std::string(scheme));
}

}  // namespace zorv::cache
