// The role-based access store: permissions, roles grouping permission ids,
// and the roles of each user. Two system roles are seeded at creation.
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "auth/locked.hpp"

namespace zorv::auth {

struct ZORVPermission {
    std::string id;  // "resource:action", as in "read:profile"
    std::string name;
    std::string description;
    std::string resource;
    std::string action;
};

struct ZORVRole {
    std::string id;
    std::string name;
    std::string description;
    std::unordered_set<std::string> permissions;
    bool is_system = false;
};

class ZORVPermissionManager {
public:
    // Seeds "admin" (permission "*") and "user" (its own profile and data).
    ZORVPermissionManager();

    // Copies, each taken under its map's lock.
    std::unordered_map<std::string, ZORVPermission> permissions() const;
    std::unordered_map<std::string, ZORVRole> roles() const;
    std::unordered_map<std::string, std::unordered_set<std::string>> user_roles() const;

private:
    // Behind pointers so that the manager can move.
    std::unique_ptr<Locked<std::unordered_map<std::string, ZORVPermission>>> permissions_;
    std::unique_ptr<Locked<std::unordered_map<std::string, ZORVRole>>> roles_;
    std::unique_ptr<Locked<std::unordered_map<std::string, std::unordered_set<std::string>>>> user_roles_;
};

}  // namespace zorv::auth
