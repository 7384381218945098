#pragma once
// Ends the process at once: threads that are still working are cut off and
// static destructors, which would race them, never run. LeakSanitizer's own
// check runs at exit(), which _exit skips, so builds with it check here.

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define VESK_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define VESK_LEAK_CHECK 1
#endif
#endif

#ifdef VESK_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

namespace vesk {

[[noreturn]] inline void exitNow(int code) {
#ifdef VESK_LEAK_CHECK
  // Ends the process with the sanitizer's exit code when it finds a leak.
  __lsan_do_leak_check();
#endif
  ::_exit(code);
}

}  // namespace vesk
