// Messages by their type: data from the service fanned out to the tunnel, keep-alives and signs of
// life.
#include <gtest/gtest.h>

#include "session_fixture.h"

namespace orv {
namespace {

using test::SessionUnit;

TEST_F(SessionUnit, DataFromTheServiceReachesEveryOtherSlot) {
  auto session = AuthorizedSession();
  session->message = ByteString("\x05\x01\x01\x02\x03", 5);
  session->HandleMessage(5);
  EXPECT_EQ(Queue(com), "\x01\x02\x03");
  EXPECT_EQ(Queue(other), "\x01\x02\x03");
  EXPECT_EQ(Queue(client), "");
  EXPECT_TRUE(com->HasDataFromOthers);
  EXPECT_FALSE(client->HasDataFromOthers);

  session->message = ByteString("\x05\x01", 2);  // nothing after the marker
  session->HandleMessage(5);
  EXPECT_EQ(Queue(com), "\x01\x02\x03");
}

TEST_F(SessionUnit, Type5CountsOnlyWhileAuthorized) {
  test::ManualClock clock(1000);
  auto session = ConnectedSession();
  session->lastActivity = 0;
  session->message = ByteString("\x05\x01\xAA", 3);
  session->HandleMessage(5);
  EXPECT_EQ(Queue(com), "");
  EXPECT_EQ(session->lastActivity, 0u);

  session->HandleControlMessage(ByteString("\x01\x01", 2));
  session->message = ByteString("\x05", 1);  // too short to count
  session->HandleMessage(5);
  EXPECT_EQ(session->lastActivity, 0u);
  session->message = ByteString("\x07\x01\xAA", 3);  // not a data message, yet a sign of life
  session->HandleMessage(5);
  EXPECT_EQ(session->lastActivity, 1000u);
  EXPECT_EQ(Queue(com), "");

  clock.Set(2000);
  session->message.clear();
  session->HandleMessage(2);  // keep-alive
  EXPECT_EQ(session->lastActivity, 2000u);
  clock.Set(3000);
  session->HandleMessage(3);  // unused type
  EXPECT_EQ(session->lastActivity, 2000u);
}

}  // namespace
}  // namespace orv
