#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "agent/release_trial.hpp"
#include "support/temp_dir.hpp"

namespace vesk {
namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kT = 1765792800;  // 2025-12-15T10:00:00Z

TEST(Quarantine, WaitsOneHourThenTwiceAsLongUpToADay) {
  struct Case {
    const char* name;
    std::int64_t count;
    std::int64_t now;  // relative to the rollback
    bool waiting;
    std::int64_t nextTry;  // relative to the rollback
  } cases[] = {
      {"first rollback, just after", 1, 5, true, kHour},
      {"first rollback, a second before the hour", 1, kHour - 1, true, kHour},
      {"first rollback, at the hour", 1, kHour, false, kHour},
      {"second", 2, kHour, true, 2 * kHour},
      {"third", 3, 3 * kHour, true, 4 * kHour},
      {"fifth: 16 h", 5, 15 * kHour, true, 16 * kHour},
      {"sixth: 32 h capped at 24 h", 6, 23 * kHour, true, 24 * kHour},
      {"sixth, after a day", 6, 24 * kHour, false, 24 * kHour},
      {"a huge count", 999999999, 0, true, 24 * kHour},
  };
  for (const auto& c : cases) {
    const Quarantine q = quarantineFor({"1.0.2", kT, c.count}, "1.0.2", kT + c.now);
    EXPECT_EQ(q.Waiting, c.waiting) << c.name;
    EXPECT_EQ(q.NextTry, kT + c.nextTry) << c.name;
    EXPECT_FALSE(q.ClockWentBack) << c.name;
  }
}

TEST(Quarantine, OnlyTheRolledBackVersionWaits) {
  EXPECT_FALSE(quarantineFor({"1.0.2", kT, 1}, "1.0.3", kT + 5).Waiting);
  EXPECT_FALSE(quarantineFor({"1.0.2", kT, 1}, "1.0.2 ", kT + 5).Waiting);
  // The record holds the escaped form of what the server sent.
  EXPECT_TRUE(quarantineFor({"1.0\\x0A2", kT, 1}, "1.0\n2", kT + 5).Waiting);
  EXPECT_FALSE(quarantineFor({"1.0\\x0A2", kT, 1}, "1.0\\x0A2", kT + 5).Waiting);
}

// A clock set back (by a year, say) puts the record in the future: the wait
// then counts from now, never longer than a day.
TEST(Quarantine, AClockSetBackNeverWaitsLongerThanTheLongestWait) {
  const std::int64_t aYearBefore = kT - 365 * 24 * kHour;
  for (std::int64_t count : {1, 3, 40}) {
    const Quarantine q = quarantineFor({"1.0.2", kT, count}, "1.0.2", aYearBefore);
    EXPECT_TRUE(q.ClockWentBack);
    EXPECT_TRUE(q.Waiting);
    EXPECT_EQ(q.NextTry, aYearBefore + quarantineWait(count).count());
    EXPECT_LE(q.NextTry, aYearBefore + 24 * kHour);
  }
}

// A version that fails at once, every time it is tried, with a check every
// hour after each start: tried at 0, 1, 3, 7 and 15 h in the first day.
TEST(Quarantine, ABadReleaseIsDownloadedFiveTimesADay) {
  std::optional<RollbackRecord> record;
  int downloads = 0;
  std::int64_t start = 0;  // of the agent that checks
  std::int64_t now = 0;
  while (now < 24 * kHour) {
    if (!record || !quarantineFor(*record, "1.0.2", now).Waiting) {
      ++downloads;  // installed, fails, rolled back at once, restarted
      record = RollbackRecord{"1.0.2", now, record ? record->Count + 1 : 1};
      start = now + 5;
    }
    now = start + ((now - start) / kHour + 1) * kHour;  // the next hourly check
  }
  EXPECT_EQ(downloads, 5);
}

TEST(RollbackRecord, ReadsOnlyAWholeRecord) {
  const std::optional<RollbackRecord> good = parseRollbackRecord("version 1.0.2\nat 1765792800\ncount 2\n");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->Version, "1.0.2");
  EXPECT_EQ(good->RolledBackAt, 1765792800);
  EXPECT_EQ(good->Count, 2);
  EXPECT_EQ(parseRollbackRecord(rollbackRecordText(*good))->Version, "1.0.2");
  const std::string bad[] = {
      "",
      "version 1.0.2\nat 1765",  // cut short
      "version 1.0.2\nat 1765792800\n",
      "version 1.0.2\nat 1765792800\ncount 0\n",
      "version 1.0.2\nat soon\ncount 1\n",
      "version 1.0.2\nat 1765792800\ncount 1\ncount 2\n",
      "version 1.0.2\nat 1765792800\ncount 1\nextra 1\n",
      std::string("version 1.0\x01\xff\nat 1\ncount 1\n"),
      std::string("\x7f"
                  "ELF\x02\x01\x01\0\0\0",
                  10),
  };
  for (const auto& text : bad) EXPECT_FALSE(parseRollbackRecord(text)) << text;
}

TEST(RollbackRecord, AFileThatIsNoRecordIsIgnored) {
  test::TempDir tmp("vesk-trial");
  const std::string exe = tmp.str() + "/orvik-agent";
  const std::string path = exe + ".rolled-back";
  EXPECT_FALSE(readRollbackRecord(exe));  // none
  ASSERT_TRUE(writeRecordFile(path, std::string(3 << 20, 'v')));
  EXPECT_FALSE(readRollbackRecord(exe));  // megabytes
  ASSERT_TRUE(writeRecordFile(path, "version 1.0.2\nat 5\ncount 1\n"));
  EXPECT_EQ(readRollbackRecord(exe)->RolledBackAt, 5);
}

TEST(TrialNote, OneLinePerVersionWhateverTheServerSent) {
  const TrialNote note{"2.0\n\\x41", "1.0.1"};
  const std::string text = trialNoteText(note);
  EXPECT_EQ(text, "installed 2.0\\x0A\\x5Cx41\nreplaced 1.0.1\n");
  const std::optional<TrialNote> back = parseTrialNote(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Installed, recordedVersion(note.Installed));
  EXPECT_EQ(back->Replaced, "1.0.1");
  EXPECT_FALSE(parseTrialNote("installed 2.0\n"));
  EXPECT_FALSE(parseTrialNote("installed 2.0\ninstalled 2.1\nreplaced 1\n"));
}

TEST(TrialProof, CompletesOnceWhenBothProofsAreIn) {
  for (bool reportFirst : {true, false}) {
    TrialProof proof;
    EXPECT_FALSE(reportFirst ? proof.reportDelivered() : proof.checkAnswered());
    EXPECT_FALSE(reportFirst ? proof.reportDelivered() : proof.checkAnswered());
    EXPECT_TRUE(reportFirst ? proof.checkAnswered() : proof.reportDelivered());
    EXPECT_FALSE(proof.reportDelivered());
    EXPECT_FALSE(proof.checkAnswered());
  }
}

TEST(UtcTimeText, IsoFormInUtc) { EXPECT_EQ(utcTimeText(kT), "2025-12-15T10:00:00Z"); }

}  // namespace
}  // namespace vesk
