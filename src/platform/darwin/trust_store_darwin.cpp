#include "platform/trust_store.hpp"

#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>
#include <openssl/err.h>
#include <openssl/x509.h>

namespace tarvexo::platform {
namespace {

void add_certificate(X509_STORE* store, SecCertificateRef certificate) {
  CFDataRef der = SecCertificateCopyData(certificate);
  if (der == nullptr) return;
  const unsigned char* bytes = CFDataGetBytePtr(der);
  X509* parsed = d2i_X509(nullptr, &bytes, CFDataGetLength(der));
  if (parsed != nullptr) {
    X509_STORE_add_cert(store, parsed);
    X509_free(parsed);
  }
  CFRelease(der);
}

void add_array(X509_STORE* store, CFArrayRef certificates) {
  for (CFIndex i = 0; i < CFArrayGetCount(certificates); ++i) {
    auto certificate = static_cast<SecCertificateRef>(const_cast<void*>(CFArrayGetValueAtIndex(certificates, i)));
    add_certificate(store, certificate);
  }
}

}  // namespace

// The anchors that ship with the system, then the roots an administrator trusted
// for the whole machine.
void add_system_trust_anchors(X509_STORE* store) {
  CFArrayRef anchors = nullptr;
  if (SecTrustCopyAnchorCertificates(&anchors) == errSecSuccess && anchors != nullptr) {
    add_array(store, anchors);
    CFRelease(anchors);
  }
  CFArrayRef admin = nullptr;
  if (SecTrustSettingsCopyCertificates(kSecTrustSettingsDomainAdmin, &admin) == errSecSuccess &&
      admin != nullptr) {
    add_array(store, admin);
    CFRelease(admin);
  }
  ERR_clear_error();
}

}  // namespace tarvexo::platform
