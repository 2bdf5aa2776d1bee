#include "py/config/environment.hpp"

#include <netdb.h>
#include <openssl/crypto.h>
#include <resolv.h>
#include <simdjson.h>

namespace zorv::py {

void settle_library_environment() {
    // SIMDJSON_FORCE_IMPLEMENTATION, read when the implementation is first
    // asked for.
    (void)simdjson::get_active_implementation()->name();
    // OPENSSL_CONF and what the configuration loads, read on first use.
    (void)OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
    // The resolver's RESOLV_* settings, and LOCALDOMAIN and RES_OPTIONS with
    // /etc/resolv.conf (read again only when that file changes)...
    (void)res_init();
    // ...and LOCALDOMAIN once more on the first lookup of a name (whether to
    // ask nscd). A name /etc/hosts holds: no query leaves the machine.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo("localhost", nullptr, &hints, &found) == 0) ::freeaddrinfo(found);
}

}  // namespace zorv::py
