#pragma once
// Saves the host-root variables and puts them back: the unit tests share one
// process, so a test that moves a root must not leave it moved.

#include <stdlib.h>

#include <array>
#include <optional>
#include <string>

namespace vesk::test {

class HostRootEnv {
 public:
  HostRootEnv() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (const char* v = ::getenv(kNames[i])) saved_[i] = v;
      ::unsetenv(kNames[i]);
    }
  }
  HostRootEnv(const HostRootEnv&) = delete;
  HostRootEnv& operator=(const HostRootEnv&) = delete;
  ~HostRootEnv() {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
      if (saved_[i]) {
        ::setenv(kNames[i], saved_[i]->c_str(), 1);
      } else {
        ::unsetenv(kNames[i]);
      }
    }
  }

  void set(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }
  void unset(const char* name) { ::unsetenv(name); }

 private:
  static constexpr std::array<const char*, 4> kNames = {"HOST_PROC", "HOST_SYS", "HOST_DEV", "HOST_PROC_MOUNTINFO"};
  std::array<std::optional<std::string>, 4> saved_;
};

}  // namespace vesk::test
