#pragma once
// The operating system's store of trusted certificate authorities.

#include <openssl/x509_vfy.h>

namespace tarvexo::platform {

// Adds the certificates of the system trust store that serve as trust anchors to
// `store`. Certificates that cannot be read or added are passed over.
void add_system_trust_anchors(X509_STORE* store);

}  // namespace tarvexo::platform
