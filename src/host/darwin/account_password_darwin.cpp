#include "host/account_password.hpp"

#include <CFOpenDirectory/CFOpenDirectory.h>
#include <CoreFoundation/CoreFoundation.h>

#include <vector>

namespace tarvexo {
namespace {

// Releases a Core Foundation object at the end of its scope.
template <typename T>
struct CfHolder {
  T ref = nullptr;
  ~CfHolder() {
    if (ref != nullptr) CFRelease(ref);
  }
};

std::string cf_text(CFStringRef text) {
  if (text == nullptr) return {};
  const CFIndex length = CFStringGetLength(text);
  const CFIndex size = CFStringGetMaximumSizeForEncoding(length, kCFStringEncodingUTF8) + 1;
  std::vector<char> buffer(static_cast<std::size_t>(size));
  if (!CFStringGetCString(text, buffer.data(), size, kCFStringEncodingUTF8)) return {};
  return std::string(buffer.data());
}

std::string error_text(CFErrorRef error) {
  if (error == nullptr) return "unknown error";
  CfHolder<CFStringRef> description{CFErrorCopyDescription(error)};
  return cf_text(description.ref);
}

CFStringRef make_cf_string(std::string_view text) {
  return CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
}

}  // namespace

PasswordChange set_local_account_password(std::string_view username, std::string_view password) {
  CfHolder<CFErrorRef> error;
  CfHolder<ODNodeRef> node{ODNodeCreateWithNodeType(kCFAllocatorDefault, kODSessionDefault,
                                                    kODNodeTypeLocalNodes, &error.ref)};
  if (node.ref == nullptr) return {PasswordChange::Outcome::not_started, error_text(error.ref)};
  CfHolder<CFStringRef> name{make_cf_string(username)};
  CfHolder<ODRecordRef> record{
      ODNodeCopyRecord(node.ref, kODRecordTypeUsers, name.ref, nullptr, &error.ref)};
  if (record.ref == nullptr) {
    return {PasswordChange::Outcome::failed, error.ref != nullptr ? error_text(error.ref) : "no such user"};
  }
  CfHolder<CFStringRef> secret{make_cf_string(password)};
  if (secret.ref == nullptr) return {PasswordChange::Outcome::failed, "invalid password text"};
  // As root on the local node the old password is not asked for.
  if (!ODRecordChangePassword(record.ref, nullptr, secret.ref, &error.ref)) {
    return {PasswordChange::Outcome::failed, error_text(error.ref)};
  }
  return {PasswordChange::Outcome::changed, {}};
}

}  // namespace tarvexo
