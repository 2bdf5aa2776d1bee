#include "py/config/environment.hpp"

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
    // LOCALDOMAIN and RES_OPTIONS, read when /etc/resolv.conf is first loaded
    // for the process (again only when that file changes).
    (void)res_init();
}

}  // namespace zorv::py
