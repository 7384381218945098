#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "agent/update_install.hpp"

namespace vesk {

// The update task: an hourly version check against the server that `serverURL`
// points at. Runs for the life of the process; call it on a thread of its own.
void startUpdater(const std::string& serverURL);

// The version URL for a report URL: a final "/api/report" becomes
// "/api/version"; any other URL gets "/../version" appended, sent as it
// stands (the server resolves it, not the agent).
std::string versionURL(std::string_view reportURL);

// The line the update task logs for an installation's outcome; nullopt for
// the silent ones (a status other than 200, no executable path).
std::optional<std::string> installLogLine(const InstallOutcome& outcome);

// One check: fetch the version document and, when it offers another
// version, install it. Returns unless the installation ended the process.
void checkForUpdates(const std::string& url);

}  // namespace vesk
