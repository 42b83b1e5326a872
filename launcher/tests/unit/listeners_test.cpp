// Who listens at a loopback port, read from the system with real sockets:
// the listeners a client of 127.0.0.1 or [::1] reaches, with their process
// and account, and not those it does not reach.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <string>

#include "os/listeners.h"
#include "support/loopback.h"

namespace {

TEST(LoopbackListeners, AreTheOnesAClientOfLoopbackReaches) {
  const auto first = testing_support::hold_port(0);
  ASSERT_TRUE(first);
  const std::uint16_t port = testing_support::port_of(first);
  const passwd* user = ::getpwuid(::getuid());
  ASSERT_NE(user, nullptr);
  const os::PortListener ours{false, static_cast<std::uint32_t>(::getpid()), user->pw_name};

  auto found = os::loopback_listeners(port);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_FALSE((*found)[0].ipv6);
  EXPECT_EQ((*found)[0].pid, ours.pid);
  EXPECT_EQ((*found)[0].account, ours.account);
  EXPECT_EQ(os::listener_text((*found)[0]),
            "pid " + std::to_string(::getpid()) + ", account " + user->pw_name);

  // [::1] is reached too; another loopback address is not.
  const auto ipv6 = testing_support::hold_ipv6_port(port);
  const auto elsewhere = testing_support::hold_port(port, INADDR_LOOPBACK + 1);
  ASSERT_TRUE(elsewhere);
  found = os::loopback_listeners(port);
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), ipv6 ? 2u : 1u);
  if (ipv6) {
    EXPECT_TRUE((*found)[1].ipv6);
    EXPECT_EQ((*found)[1].pid, ours.pid);
  }
}

TEST(LoopbackListeners, SayWhatIsKnown) {
  EXPECT_EQ(os::listener_text({false, 7, "nobody"}), "pid 7, account nobody");
  EXPECT_EQ(os::listener_text({false, std::nullopt, "nobody"}), "account nobody");
  EXPECT_EQ(os::listener_text({true, 7, std::nullopt}), "pid 7");
  EXPECT_EQ(os::listener_text({}), "a process this account cannot see");
}

}  // namespace
