// The adapter address that tells the gateway this machine, on Linux: taken
// from a device of the machine's own with a burned-in address, not from a
// virtual interface whose address the kernel makes up at each boot.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "port/System.h"

namespace {

namespace fs = std::filesystem;

std::string ReadLine(const fs::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string MacText(const uint8_t mac[6]) {
  char text[18];
  std::snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return text;
}

TEST(GetAdapterMac, PrefersAnUpDeviceWithABurnedInAddress) {
  const fs::path net = "/sys/class/net";
  if (!fs::exists(net)) GTEST_SKIP() << "no /sys/class/net";
  bool permanentDeviceUp = false;
  for (const fs::directory_entry& entry : fs::directory_iterator(net)) {
    const fs::path dir = entry.path();
    if (ReadLine(dir / "type") != "1" || ReadLine(dir / "address") == "00:00:00:00:00:00") continue;
    if (ReadLine(dir / "addr_assign_type") == "0" && fs::exists(dir / "device") && ReadLine(dir / "operstate") == "up") {
      permanentDeviceUp = true;
    }
  }
  if (!permanentDeviceUp) GTEST_SKIP() << "no Ethernet device that is up with a burned-in address";

  uint8_t mac[6] = {};
  ASSERT_TRUE(port::GetAdapterMac(mac));
  const std::string chosen = MacText(mac);
  bool fromSuchDevice = false;
  for (const fs::directory_entry& entry : fs::directory_iterator(net)) {
    const fs::path dir = entry.path();
    if (ReadLine(dir / "address") != chosen) continue;
    fromSuchDevice = fromSuchDevice ||
                     (ReadLine(dir / "addr_assign_type") == "0" && fs::exists(dir / "device"));
  }
  EXPECT_TRUE(fromSuchDevice) << chosen << " is not the address of a device with a burned-in address";
}

}  // namespace
