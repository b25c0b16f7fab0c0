// The port claim: one holder per name, the holder's id reported to the loser, and the name free
// again as soon as the holder's descriptor closes.
#include "app/port_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// A name of this test run only, so parallel runs and a live server never meet it.
std::string tag() {
  return "vk-unit-claim-" + std::to_string(getpid()) + "-";
}

TEST(PortClaim, OneHolderPerPortUntilItCloses) {
  const std::string t = tag();
  PortClaim first, second, other;
  port_claim(18080, &first, t.c_str());
  ASSERT_EQ(first.status, PortClaim::kHeld);
  EXPECT_GE(first.fd.get(), 0);

  port_claim(18080, &second, t.c_str());
  EXPECT_EQ(second.status, PortClaim::kTaken);
  EXPECT_LT(second.fd.get(), 0);
  EXPECT_EQ(second.holder_pid, getpid());

  port_claim(18081, &other, t.c_str());  // another port is another name
  EXPECT_EQ(other.status, PortClaim::kHeld);

  first.fd.reset();  // what the end of the holding process does
  port_claim(18080, &second, t.c_str());
  EXPECT_EQ(second.status, PortClaim::kHeld);
}

}  // namespace
