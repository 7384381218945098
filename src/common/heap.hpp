#pragma once
// Hands freed heap memory back to the system after a large collection.

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VESK_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VESK_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace vesk {

// Under the sanitizers their own allocator serves every block: glibc's heaps
// were never set up, and trimming them from several threads at once crashes
// inside glibc.
inline void releaseFreedHeap() {
#ifndef VESK_SANITIZER_ALLOCATOR
  ::malloc_trim(0);
#endif
}

}  // namespace vesk
