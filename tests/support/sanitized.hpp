#pragma once

// TAPSIFT_TEST_SANITIZED is defined in a build with AddressSanitizer (gcc or clang), whose
// processes are slower and reserve far more address space than a normal build's.
#if defined(__SANITIZE_ADDRESS__)
#define TAPSIFT_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAPSIFT_TEST_SANITIZED 1
#endif
#endif
