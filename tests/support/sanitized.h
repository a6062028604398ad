#pragma once
// Whether this build runs under AddressSanitizer, whose allocator keeps freed memory in
// quarantine and whose checks slow every allocation: resident memory and the cost of a step
// then say nothing about the program.

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif
