// The store of user sessions: the session map, the timeout and the limit of
// sessions per user. Nothing creates a session yet.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "auth/locked.hpp"

namespace zorv::auth {

struct ZORVSession {
    std::string id;
    std::string user_id;
    std::optional<std::string> ip_address;
    std::optional<std::string> user_agent;
    std::map<std::string, std::string> data;
    uint64_t created_at = 0;     // seconds since the Unix epoch
    uint64_t last_accessed = 0;
    uint64_t expires_at = 0;
};

inline constexpr size_t kMaxSessionsPerUser = 5;

class ZORVSessionManager {
public:
    explicit ZORVSessionManager(uint64_t timeout_secs)
        : sessions_(std::make_unique<Locked<std::unordered_map<std::string, ZORVSession>>>()),
          timeout_secs_(timeout_secs) {}

    uint64_t timeout_secs() const { return timeout_secs_; }
    size_t max_sessions_per_user() const { return max_sessions_per_user_; }
    size_t session_count() const;

private:
    std::unique_ptr<Locked<std::unordered_map<std::string, ZORVSession>>> sessions_;
    uint64_t timeout_secs_;
    size_t max_sessions_per_user_ = kMaxSessionsPerUser;
};

}  // namespace zorv::auth
