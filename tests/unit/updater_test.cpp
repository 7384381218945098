#include <gtest/gtest.h>

#include "agent/updater.hpp"

namespace vesk {
namespace {

TEST(VersionURL, ReplacesOnlyAFinalReportPathLongerThanItself) {
  struct Case {
    const char* report;
    const char* version;
  } cases[] = {
      {"https://reports.example/api/report", "https://reports.example/api/version"},
      {"https://u:secret@h:8443/x/api/report", "https://u:secret@h:8443/x/api/version"},
      {"x/api/report", "x/api/version"},
      {"/api/report", "/api/report/../version"},  // 11 bytes: not longer than the suffix
      {"http://h/collect", "http://h/collect/../version"},
      {"http://h/api/report?x=1", "http://h/api/report?x=1/../version"},
      {"http://h/api/report/", "http://h/api/report//../version"},
      {"http://h/API/REPORT", "http://h/API/REPORT/../version"},
      {"http://h", "http://h/../version"},
      {"", "/../version"},
  };
  for (const auto& c : cases) EXPECT_EQ(versionURL(c.report), c.version) << c.report;
}

}  // namespace
}  // namespace vesk
