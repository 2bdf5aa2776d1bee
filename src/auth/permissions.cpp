/*
 * Builds the permission store with its three maps on the heap and seeds the two system roles. Each
 * accessor returns a copy of one map taken under that map's shared lock.
 */
#include "auth/permissions.hpp"

#include <mutex>

namespace zorv::auth {

ZORVPermissionManager::ZORVPermissionManager()
    : permissions_(std::make_unique<Locked<std::unordered_map<std::string, ZORVPermission>>>()),
      roles_(std::make_unique<Locked<std::unordered_map<std::string, ZORVRole>>>()),
      user_roles_(std::make_unique<Locked<std::unordered_map<std::string, std::unordered_set<std::string>>>>()) {
    std::unique_lock lock(roles_->lock);
    // Both roles are marked as system roles. "admin" holds only the id "*", and "user" holds three
    // ids; the other two maps start empty.
    roles_->value.emplace("admin", ZORVRole{"admin", "Administrator", "Full system access", {"*"}, true});
    roles_->value.emplace("user", ZORVRole{"user", "User", "Standard user access",
                                           {"read:profile", "update:profile", "read:own_data"}, true});
}

std::unordered_map<std::string, ZORVPermission> ZORVPermissionManager::permissions() const {
    std::shared_lock lock(permissions_->lock);
    // Each accessor takes only its own lock, so separate calls are not one consistent snapshot
    // across the three maps.
    return permissions_->value;
}

std::unordered_map<std::string, ZORVRole> ZORVPermissionManager::roles() const {
    std::shared_lock lock(roles_->lock);
    return roles_->value;
}

std::unordered_map<std::string, std::unordered_set<std::string>> ZORVPermissionManager::user_roles() const {
    std::shared_lock lock(user_roles_->lock);
    return user_roles_->value;
}

}  // namespace zorv::auth
