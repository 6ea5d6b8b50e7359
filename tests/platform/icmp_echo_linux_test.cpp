// The Linux ICMP engine's life on the loop, over loopback only: its receive loops are tasks of
// the loop, and they and their sockets end with the engine.
#include "platform/icmp_echo_linux.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/eventually.h"
#include "support/skip.h"
#include "util/async.h"

namespace Halvorn::Client::Platform {
namespace {

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) n += entry.exists() ? 1 : 0;
  return n;
}

EchoResult Echo(IcmpEcho& icmp, const char* target, bool dontFragment = false) {
  EchoRequest request;
  request.Target = asio::ip::make_address(target);
  request.DontFragment = dontFragment;
  return Util::RunSync(icmp.EchoAsync(request, {}));
}

TEST(LinuxIcmpEngine, ReceiveLoopsAreTasksOfTheLoopThatEndWithTheEngine) {
  ZC_SKIP_UNLESS_ROOT();
  // The steady clock before the loop: made later, its static would go before the loop's end
  // at exit, which still reads it.
  Util::SteadyClock();
  // The loop started first, so that its own bookkeeping is not counted below.
  Util::RunSync(Util::Delay(std::chrono::milliseconds(0), {}));
  const std::size_t tasksBefore = Util::LiveTasks();
  const std::size_t descriptorsBefore = OpenDescriptors();

  auto icmp = MakeLinuxIcmpEcho();
  EXPECT_EQ(Echo(*icmp, "127.0.0.1").Status, EchoStatus::Reply);
  EXPECT_EQ(Echo(*icmp, "::1").Status, EchoStatus::Reply);
  // The don't-fragment socket only sends (raw sockets all see the same answers).
  EXPECT_EQ(Echo(*icmp, "127.0.0.1", true).Status, EchoStatus::Reply);
  EXPECT_EQ(Util::LiveTasks(), tasksBefore + 2);  // one receive loop per family
  EXPECT_EQ(OpenDescriptors(), descriptorsBefore + 3);

  // Let go of on this thread, as the platform bundle is at the end of a run.
  icmp.reset();
  EXPECT_TRUE(ZcTest::Eventually([&] { return Util::LiveTasks() == tasksBefore; })) << Util::LiveTasks();
  EXPECT_TRUE(ZcTest::Eventually([&] { return OpenDescriptors() == descriptorsBefore; })) << OpenDescriptors();
}

}  // namespace
}  // namespace Halvorn::Client::Platform
