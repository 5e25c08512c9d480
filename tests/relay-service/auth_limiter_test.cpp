/*
 * Checks that AuthLimiter blocks an address once its failures reach the limit, frees it when the
 * window ends, and tracks no more addresses than its cap, making room by dropping ones whose
 * windows are over.
 */
#include "relay-service/auth_limiter.h"

#include <gtest/gtest.h>

#include <string>

namespace orv::relayd {
namespace {

using std::chrono::milliseconds;

TEST(AuthLimiter, BlocksAnAddressForTheRestOfItsWindow) {
  AuthLimiter limiter(3, milliseconds(1000), 100);
  const auto start = AuthLimiter::Clock::now();
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(limiter.Blocked("10.0.0.1", start));
    limiter.Failed("10.0.0.1", start + milliseconds(i));
  }
  // Failures at 0, 1 and 2 ms reach the limit of 3, so the address is blocked at 999 ms and free
  // at 1000 ms: the window runs from the first failure.
  EXPECT_TRUE(limiter.Blocked("10.0.0.1", start + milliseconds(999)));
  EXPECT_FALSE(limiter.Blocked("10.0.0.2", start + milliseconds(999)));
  EXPECT_FALSE(limiter.Blocked("10.0.0.1", start + milliseconds(1000)));
}

TEST(AuthLimiter, KeepsNoMoreAddressesThanItMay) {
  AuthLimiter limiter(1, milliseconds(1000), 10);
  const auto start = AuthLimiter::Clock::now();
  for (int i = 0; i < 100; ++i) limiter.Failed("10.0.0." + std::to_string(i), start);
  EXPECT_EQ(limiter.Addresses(), 10u);
  // Once their windows are over, old addresses make room for new ones.
  limiter.Failed("10.0.1.1", start + milliseconds(1000));
  EXPECT_TRUE(limiter.Blocked("10.0.1.1", start + milliseconds(1001)));
  EXPECT_EQ(limiter.Addresses(), 1u);
}

}  // namespace
}  // namespace orv::relayd
