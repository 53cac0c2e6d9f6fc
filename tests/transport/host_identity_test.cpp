/*
 * Tests how the host's own IPv4 address is chosen and how its hardware address is read and
 * formatted. The choice object is offered addresses one by one, traces each with a running number
 * and copies out the greatest by text comparison. The functions that ask the real host are
 * compared with what they traced or with what the port layer reports, since no fixed value can be
 * expected; without an address or adapter those tests check that the output is untouched and then
 * skip.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/TraceCapture.h"
#include "port/System.h"
#include "transport/HostIdentity.h"

namespace {

struct ChoiceCase {
  std::vector<std::string> addresses;
  const char* chosen;  // null: none found
};

TEST(LocalAddressChoice, KeepsTheGreatestTextAndTracesEveryAddress) {
  const ChoiceCase cases[] = {
      {{"10.0.0.1", "192.168.1.5"}, "192.168.1.5"},
      {{"9.1.1.1", "192.168.1.5"}, "9.1.1.1"},
      {{"192.168.1.5", "10.0.0.1", "127.0.1.1"}, "192.168.1.5"},
      {{"172.16.0.9"}, "172.16.0.9"},
      {{"", "1.2.3.4"}, "1.2.3.4"},
      {{"255.255.255.255.255.255"}, "255.255.255.255.255"},
      {{}, nullptr},
      {{""}, nullptr},
  };
  for (const ChoiceCase& c : cases) {
    TraceCapture traces;
    CLocalAddressChoice choice;
    std::vector<std::string> expectedTraces;
    for (size_t i = 0; i < c.addresses.size(); ++i) {
      choice.OfferText(c.addresses[i].c_str());
      expectedTraces.push_back("[ZRI]NO" + std::to_string(i + 1) + " IP Address : " + c.addresses[i] + "\n");
    }
    char out[20];
    // The filler tells a buffer left alone from one that was set to an empty string.
    std::memset(out, '#', sizeof(out));
    EXPECT_EQ(choice.CopyTo(out), c.chosen != nullptr);
    if (c.chosen != nullptr) {
      EXPECT_STREQ(out, c.chosen);
    } else {
      EXPECT_EQ(out[0], '#') << "untouched";
    }
    EXPECT_EQ(traces.Lines(), expectedTraces);
  }
}

TEST(LocalAddressChoice, TracesAtLevelOne) {
  // The address line is traced at level 1, so a capture at level 0 gets nothing while the choice
  // itself still works.
  TraceCapture traces(0);
  CLocalAddressChoice choice;
  choice.OfferText("10.1.1.1");
  EXPECT_TRUE(traces.Lines().empty());
  EXPECT_TRUE(choice.Found());
}

TEST(LocalAddressChoice, FormatsAddressesInNetworkOrder) {
  CLocalAddressChoice choice;
  choice.Offer(htonl(0x0A000001));  // 10.0.0.1
  choice.Offer(htonl(0x7F000001));  // 127.0.0.1
  choice.Offer(htonl(0x01020304));  // 1.2.3.4
  char out[20] = {};
  ASSERT_TRUE(choice.CopyTo(out));
  EXPECT_STREQ(out, "127.0.0.1");
}

TEST(GetLocalIpAddress, GivesTheGreatestOfTheTracedAddresses) {
  TraceCapture traces;
  char out[20];
  std::memset(out, '#', sizeof(out));
  const bool found = GetLocalIpAddress(out);
  const std::vector<std::string> lines = traces.Lines();
  if (!found) {
    EXPECT_EQ(out[0], '#');
    GTEST_SKIP() << "this host name has no IPv4 address";
  }
  ASSERT_FALSE(lines.empty());
  std::string greatest;
  for (const std::string& line : lines) {
    const std::string prefix = "IP Address : ";
    const size_t at = line.find(prefix);
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(line.back(), '\n');
    // The extra 1 drops the newline at the end of the line.
    const std::string address = line.substr(at + prefix.size(), line.size() - at - prefix.size() - 1);
    if (address > greatest) greatest = address;
  }
  EXPECT_EQ(std::string(out), greatest);
  uint32_t parsed = 0;
  EXPECT_EQ(inet_pton(AF_INET, out, &parsed), 1) << out;
}

TEST(FormatMacAddress, TwelveUpperCaseDigits) {
  const uint8_t bytes[6] = {0x00, 0x1A, 0x2b, 0xC3, 0xfe, 0x09};
  char text[13];
  FormatMacAddress(bytes, text);
  EXPECT_STREQ(text, "001A2BC3FE09");
}

TEST(GetMacAddress, WritesWhatTheAdapterGivesAndTracesOnlyWithText) {
  uint8_t adapter[6] = {};
  const bool present = port::GetAdapterMac(adapter);
  {
    // This capture has its own block because it must end before the next one begins.
    TraceCapture traces;
    uint8_t bytes[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    GetMacAddress(bytes, nullptr);
    if (present) {
      EXPECT_EQ(std::memcmp(bytes, adapter, 6), 0);
    } else {
      EXPECT_EQ(bytes[0], 0xEE);
    }
    EXPECT_TRUE(traces.Lines().empty()) << "no text output: no trace";
  }
  TraceCapture traces;
  char text[13];
  std::memset(text, '#', sizeof(text));
  GetMacAddress(nullptr, text);
  if (!present) {
    EXPECT_EQ(text[0], '#');
    EXPECT_TRUE(traces.Lines().empty());
    GTEST_SKIP() << "no Ethernet adapter";
  }
  char expected[13];
  FormatMacAddress(adapter, expected);
  EXPECT_STREQ(text, expected);
  EXPECT_EQ(traces.Lines(), std::vector<std::string>{std::string("[ZRI]Adapter_type=FE, Mac=") + expected});
}

}  // namespace
