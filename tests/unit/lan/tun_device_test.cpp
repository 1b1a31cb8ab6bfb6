// The TUN device on a real kernel adapter, made inside a network namespace of its own
// (root only), so nothing here touches the machine's own interfaces.
#include <linux/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/tun.h"

using namespace quorvane;
using namespace std::chrono_literals;

namespace {

int mtuOf(const char* name) {
  int sock = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  int rc = ::ioctl(sock, SIOCGIFMTU, &ifr);
  ::close(sock);
  return rc == 0 ? ifr.ifr_mtu : -1;
}

}  // namespace

TEST(TunDevice, CloseWakesABlockedReadAtOnceAndRemovesTheAdapter) {
  if (::geteuid() != 0 || !std::filesystem::exists(platform::kTunCloneDevice)) GTEST_SKIP() << "needs root and TUN";
  // The network namespace belongs to this thread alone.
  std::thread([] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    auto dev = platform::TunDevice::create("quorvane0", 1420);
    ASSERT_TRUE(dev) << dev.error().message();
    EXPECT_EQ(mtuOf("quorvane0"), 1420);
    // The name is taken while the device is open.
    EXPECT_FALSE(platform::TunDevice::create("quorvane0", 1420));

    std::vector<std::uint8_t> buf(1500);
    auto reader = std::async(std::launch::async, [&] { return (*dev)->read(buf, 4); });
    EXPECT_EQ(reader.wait_for(200ms), std::future_status::timeout);  // no packet: it waits
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE((*dev)->close());
    ASSERT_EQ(reader.wait_for(1s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    auto r = reader.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "device closed");
    EXPECT_EQ(mtuOf("quorvane0"), -1);  // the adapter is gone
    EXPECT_FALSE((*dev)->write(buf, 4));
    EXPECT_TRUE((*dev)->close());  // a second close does nothing

    // The name is free again.
    auto again = platform::TunDevice::create("quorvane0", 1420);
    EXPECT_TRUE(again) << again.error().message();
  }).join();
}
