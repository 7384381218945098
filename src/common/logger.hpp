#pragma once
// The process-wide log on standard error: "YYYY/MM/DD HH:MM:SS message",
// local time, one write(2) per line under one lock so that lines from
// different threads never interleave.

#include <string>
#include <string_view>

namespace vesk {

// Writes one log line. Control bytes inside the message are shown as "\xNN"
// so that text from outside (a server's answer, a URL) cannot split or forge
// a line; only one final line feed is kept as the line's end.
void logLine(std::string_view message);

// The line logLine would write, without the time prefix. Exposed for tests.
std::string escapeLogMessage(std::string_view message);

// "YYYY/MM/DD HH:MM:SS" for a time in seconds since the epoch, local time.
std::string formatLogTime(long long epochSeconds);

}  // namespace vesk
