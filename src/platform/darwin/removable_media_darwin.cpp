// macOS: the mounted file systems of getmntinfo, each asked of Disk Arbitration
// whether its medium is removable or ejectable.

#include <sys/mount.h>
#include <sys/param.h>
#include <sys/ucred.h>

#include <CoreFoundation/CoreFoundation.h>
#include <DiskArbitration/DiskArbitration.h>

#include "platform/removable_media.hpp"
#include "platform/system_root.hpp"

namespace tarvexo::platform {
namespace {

bool description_flag(CFDictionaryRef description, CFStringRef key) {
  const void* value = CFDictionaryGetValue(description, key);
  return value != nullptr && CFGetTypeID(value) == CFBooleanGetTypeID() &&
         CFBooleanGetValue(static_cast<CFBooleanRef>(value));
}

bool is_removable_device(DASessionRef session, const char* device) {
  DADiskRef disk = DADiskCreateFromBSDName(kCFAllocatorDefault, session, device);
  if (disk == nullptr) return false;
  bool removable = false;
  if (CFDictionaryRef description = DADiskCopyDescription(disk)) {
    removable = description_flag(description, kDADiskDescriptionMediaRemovableKey) ||
                description_flag(description, kDADiskDescriptionMediaEjectableKey);
    CFRelease(description);
  }
  CFRelease(disk);
  return removable;
}

}  // namespace

std::vector<MountedVolume> list_mounted_volumes() {
  std::vector<MountedVolume> volumes;
  struct statfs* mounts = nullptr;
  const int count = ::getmntinfo(&mounts, MNT_NOWAIT);
  if (count <= 0) return volumes;
  DASessionRef session = DASessionCreate(kCFAllocatorDefault);
  for (int i = 0; i < count; ++i) {
    const bool removable = session != nullptr && (mounts[i].f_flags & MNT_LOCAL) != 0 &&
                           is_removable_device(session, mounts[i].f_mntfromname);
    volumes.push_back({system_path(mounts[i].f_mntonname), removable});
  }
  if (session != nullptr) CFRelease(session);
  return volumes;
}

// The general pasteboard belongs to the user's graphical session; the daemon, running
// outside it, has none to read.
Pasteboard general_pasteboard() {
  return {.read_text = [] { return std::optional<std::string>(); },
          .replace_text = [](std::string_view) { return false; }};
}

}  // namespace tarvexo::platform
