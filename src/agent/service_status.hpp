#pragma once
// The one line `systemctl status orvik-agent` shows for the agent: how the
// last report went, and whether this build is kept or still on trial.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// systemd shows a status of any length; a short line stays readable there.
inline constexpr std::size_t kStatusTextBytes = 200;

enum class TrialState {
  Kept,            // not on trial: installed by a package, or committed
  AwaitingCheck,   // on trial until one of its own update checks is answered
  AwaitingReport,  // on trial until a report goes out
};

struct CycleStatus {
  std::string LocalTime;  // "12:00:15"
  bool Delivered = false;
  std::uint64_t DocumentBytes = 0;
  std::chrono::milliseconds SendTime{0};
  std::optional<std::uint64_t> Connections;  // absent: no connection list this cycle
  std::string Failure;                       // why the report was not delivered
  std::uint64_t FailuresInARow = 0;
  std::string Version;
  TrialState Trial = TrialState::Kept;
};

// "report 12:00:15 delivered, 4.7 MB, 0.41 s; 40,001 connections; 1.0.2 kept",
// or "report 12:00:15 failed (3 in a row): REASON"; at most kStatusTextBytes,
// cut on a character boundary.
std::string serviceStatusText(const CycleStatus& status);

// "40,001".
std::string groupedNumber(std::uint64_t value);

}  // namespace vesk
