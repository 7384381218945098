#pragma once
// Settings fixed when a binary is built; each binary links its own values
// (the agent, and test builds with short intervals and limits).

#include <chrono>
#include <string>
#include <string_view>

namespace vesk {

inline constexpr std::string_view kServiceUnit = "orvik-agent";

extern const std::string_view kCurrentVersion;
extern const std::string_view kDefaultServerURL;
extern const std::chrono::milliseconds kPerfInterval;
extern const std::chrono::milliseconds kUpdateInterval;
// How long a cycle waits for the disk figures and for the connections.
extern const std::chrono::milliseconds kDiskTimeLimit;
extern const std::chrono::milliseconds kConnectionsTimeLimit;
// One deadline over connecting, TLS, sending, every redirect and the final
// answer's header of a report.
extern const std::chrono::milliseconds kReportTimeout;
// PEM text of the Ed25519 key release builds are signed with; empty when none.
extern const std::string_view kUpdatePublicKeyPem;

// "orvik-agent/VERSION": first in the User-Agent of every request, so that
// an update server can count the fleet's versions and its rollbacks.
std::string agentProduct();

}  // namespace vesk
