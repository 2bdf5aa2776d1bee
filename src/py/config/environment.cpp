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
    // The resolver's RESOLV_* settings, and LOCALDOMAIN and RES_OPTIONS with
    // /etc/resolv.conf (read again only when that file changes): files only,
    // nothing is looked up. The first name lookup of the process still reads
    // LOCALDOMAIN once (whether to ask nscd), as it does under Python's own
    // socket.getaddrinfo: only a lookup makes that read, and import looks up
    // no name.
    (void)res_init();
}

}  // namespace zorv::py
