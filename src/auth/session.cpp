/*
 * Counts the stored sessions under the session map's shared lock.
 */
#include "auth/session.hpp"

#include <mutex>

namespace zorv::auth {

size_t ZORVSessionManager::session_count() const {
    std::shared_lock lock(sessions_->lock);
    return sessions_->value.size();
}

}  // namespace zorv::auth
