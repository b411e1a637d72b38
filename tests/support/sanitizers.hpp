#pragma once
// Whether this test program is built with AddressSanitizer. Cases that use up every
// file descriptor skip themselves there: the sanitizers' own checks need descriptors
// while none are left, and fail before the code under test does.

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVEXO_UNDER_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define TARVEXO_UNDER_ASAN 1
#endif
