#pragma once
// Settings fixed when a binary is built; each binary links its own values
// (the agent, and test builds with short intervals).

#include <chrono>
#include <string_view>

namespace vesk {

inline constexpr std::string_view kServiceUnit = "orvik-agent";

extern const std::string_view kCurrentVersion;
extern const std::string_view kDefaultServerURL;
extern const std::chrono::milliseconds kPerfInterval;
extern const std::chrono::milliseconds kUpdateInterval;
// PEM text of the Ed25519 key release builds are signed with; empty when none.
extern const std::string_view kUpdatePublicKeyPem;

}  // namespace vesk
