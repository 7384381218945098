/*
 * Defines the build-time settings declared in the header from macros given at compile time, and
 * joins the service unit name and version into the product string.
 */
#include "agent/build_config.hpp"

namespace vesk {

const std::string_view kCurrentVersion = VESK_VERSION;
const std::string_view kDefaultServerURL = VESK_DEFAULT_SERVER_URL;
const std::chrono::milliseconds kPerfInterval{VESK_PERF_INTERVAL_MS};
const std::chrono::milliseconds kUpdateInterval{VESK_UPDATE_INTERVAL_MS};
const std::chrono::milliseconds kDiskTimeLimit{VESK_DISK_LIMIT_MS};
const std::chrono::milliseconds kConnectionsTimeLimit{VESK_CONNECTIONS_LIMIT_MS};
const std::chrono::milliseconds kReportTimeout{VESK_REPORT_TIMEOUT_MS};
// The key text comes from a file whose name the VESK_UPDATE_KEY_INC macro supplies.
const std::string_view kUpdatePublicKeyPem =
#include VESK_UPDATE_KEY_INC
    ;

std::string agentProduct() { return std::string(kServiceUnit) + "/" + std::string(kCurrentVersion); }

}  // namespace vesk
