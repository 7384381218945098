/*
 * Checks the one-line status text built from a CycleStatus. A delivered report shows its size,
 * send time, connection count and build state. A failed one shows its reason and how many failures
 * came in a row. Any reason is cut to fit kStatusTextBytes, and only between whole characters.
 * groupedNumber, which supplies the comma-grouped counts, is tested on its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/service_status.hpp"
#include "common/utf8.hpp"

namespace vesk {
namespace {

using namespace std::chrono_literals;

TEST(ServiceStatusText, SaysHowTheLastReportWentAndWhatBuildRuns) {
  CycleStatus delivered;
  delivered.LocalTime = "12:00:15";
  delivered.Delivered = true;
  // 4,712,345 bytes is expected as "4.7 MB", one decimal of millions, and the 412 ms below as
  // "0.41 s".
  delivered.DocumentBytes = 4'712'345;
  delivered.SendTime = 412ms;
  delivered.Connections = 40'001;
  delivered.Version = "1.0.2";
  // A copy of the delivered status: 812 bytes stays in bytes, the reset Connections gives "no
  // connection list", and the trial state takes the place of "kept".
  CycleStatus small = delivered;
  small.DocumentBytes = 812;
  small.Connections.reset();
  small.Trial = TrialState::AwaitingCheck;
  CycleStatus failed;
  failed.LocalTime = "12:00:30";
  failed.Failure = "Post \"https://***@reports.example/api/report\": connection refused";
  failed.FailuresInARow = 3;
  failed.Version = "1.0.2";
  // With a single failure, the "(N in a row)" part is left out.
  CycleStatus once = failed;
  once.FailuresInARow = 1;
  struct Case {
    // A reference, so each case reads the local statuses above, which outlive the loop.
    const CycleStatus& status;
    const char* text;
  } cases[] = {
      {delivered, "report 12:00:15 delivered, 4.7 MB, 0.41 s; 40,001 connections; 1.0.2 kept"},
      {small, "report 12:00:15 delivered, 812 bytes, 0.41 s; no connection list; 1.0.2 on trial until its first check"},
      {failed,
       "report 12:00:30 failed (3 in a row): Post \"https://***@reports.example/api/report\": "
       "connection refused"},
      {once, "report 12:00:30 failed: Post \"https://***@reports.example/api/report\": connection refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceStatusText(c.status), c.text);
}

// A long reason is cut to one short line on a character boundary, its
// escapes counted; a line feed in it cannot end the message early.
TEST(ServiceStatusText, ALongOrOddReasonStaysOneShortLine) {
  CycleStatus failed;
  failed.LocalTime = "12:00:30";
  failed.FailuresInARow = 2;
  // The reasons are plain bytes, two-byte é characters placed where a cut may fall, line feeds
  // with invalid 0xFF bytes, and one embedded line feed.
  for (const std::string& reason : {std::string(300, 'x'), std::string(150, 'x') + "\xC3\xA9\xC3\xA9\xC3\xA9" + "yyyy",
                                    std::string(100, '\n') + std::string(100, '\xff'), std::string("a\nb")}) {
    failed.Failure = reason;
    const std::string text = serviceStatusText(failed);
    EXPECT_LE(text.size(), kStatusTextBytes) << reason;
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Passing the full length to escapedText must return the text unchanged, which shows the cut
    // fell between whole characters.
    EXPECT_EQ(escapedText(text, text.size()), text) << "not whole characters: " << text;
  }
  failed.Failure = std::string(176, 'x') + "\xC3\xA9";  // the é would end at byte 201
  // The expected text is the 37-byte prefix and only 163 of the 176 x's, so no byte of the é
  // survives the cut.
  EXPECT_EQ(serviceStatusText(failed), "report 12:00:30 failed (2 in a row): " + std::string(163, 'x'));
}

// Commas go in every three digits from the right; 999 is the largest value left ungrouped.
TEST(GroupedNumber, ThousandsSeparated) {
  EXPECT_EQ(groupedNumber(0), "0");
  EXPECT_EQ(groupedNumber(999), "999");
  EXPECT_EQ(groupedNumber(1000), "1,000");
  EXPECT_EQ(groupedNumber(40001), "40,001");
  EXPECT_EQ(groupedNumber(1234567), "1,234,567");
}

}  // namespace
}  // namespace vesk
