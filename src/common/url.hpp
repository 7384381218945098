#pragma once
// URL helpers shared by the report and update clients.

#include <string>
#include <string_view>

namespace vesk {

// The URL with a password in its user part shown as "***"; every other byte
// unchanged.
std::string displayURL(std::string_view url);

}  // namespace vesk
