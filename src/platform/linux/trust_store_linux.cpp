#include "platform/trust_store.hpp"

#include <openssl/err.h>

namespace tarvexo::platform {

// OpenSSL's default bundle and hashed directory (the ca-certificates package), or
// those named by SSL_CERT_FILE and SSL_CERT_DIR.
void add_system_trust_anchors(X509_STORE* store) {
  X509_STORE_set_default_paths(store);
  ERR_clear_error();
}

}  // namespace tarvexo::platform
