#include "session/session_settings.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

// Every session test passes timings of its own, so the program's defaults are pinned only here.
TEST(SessionSettingsTest, DefaultTimingsAreTheSessionsTimeRules) {
  const OrvalisTimings timings;
  EXPECT_EQ(timings.connectTimeoutMs, 1000u);
  EXPECT_EQ(timings.reconnectWaitMs, 3000u);
  EXPECT_EQ(timings.keepAliveMs, 60000u);
  EXPECT_EQ(timings.silenceMs, 120000u);
  EXPECT_EQ(timings.sendSettleMs, 10u);
}

}  // namespace
}  // namespace orv
