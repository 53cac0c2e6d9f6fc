/*
 * Gathers the machine's local IPv4 address and MAC address into one zeroed record. The port layer
 * passes each local address through a plain callback to a CLocalAddressChoice on the caller's
 * stack, which keeps the winner until the enumeration ends. A lookup that finds nothing leaves its
 * fields untouched.
 */
#include "transport/HostIdentity.h"

#include <cstdio>
#include <cstring>

#include "base/Text.h"
#include "base/Trace.h"
#include "port/Net.h"
#include "port/System.h"

namespace {

// The adapter type the trace reports: the address comes from an Ethernet
// adapter.
constexpr unsigned kEthernetAdapterType = 0xFE;

void OfferAddress(uint32_t addrNetOrder, void* ctx) { static_cast<CLocalAddressChoice*>(ctx)->Offer(addrNetOrder); }

}  // namespace

void CLocalAddressChoice::Offer(uint32_t addrNetOrder) {
  char dotted[20];
  port::NetFormatAddress(addrNetOrder, dotted, sizeof(dotted));
  OfferText(dotted);
}

void CLocalAddressChoice::OfferText(const char* dotted) {
  ++m_nNumber;
  ZRI_Trace(1, "NO%d IP Address : %s\n", m_nNumber, dotted != nullptr ? dotted : "");
  char candidate[20];
  CopyText(dotted, candidate, sizeof(candidate));
  if (std::strcmp(candidate, m_szBest) > 0) {
    std::memcpy(m_szBest, candidate, sizeof(m_szBest));
    m_bFound = true;
  }
}

bool CLocalAddressChoice::CopyTo(char* out) const {
  if (!m_bFound || out == nullptr) return false;
  std::memcpy(out, m_szBest, sizeof(m_szBest));
  return true;
}

bool GetLocalIpAddress(char* out) {
  CLocalAddressChoice choice;
  if (!port::ForEachLocalAddress(&OfferAddress, &choice)) return false;
  return choice.CopyTo(out);
}

void FormatMacAddress(const uint8_t* bytes, char* text) {
  std::snprintf(text, 13, "%02X%02X%02X%02X%02X%02X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5]);
}

void GetMacAddress(uint8_t* bytes, char* text) {
  uint8_t address[6];
  if (!port::GetAdapterMac(address)) return;
  if (bytes != nullptr) std::memcpy(bytes, address, sizeof(address));
  if (text != nullptr) {
    FormatMacAddress(address, text);
    ZRI_Trace(0, "Adapter_type=%X, Mac=%s", kEthernetAdapterType, text);
  }
}

void ReadHostIdentity(HostIdentity* identity) {
  // Must come first: both readers write nothing on failure, so these zeros are then the result.
  std::memset(identity, 0, sizeof(*identity));
  GetLocalIpAddress(identity->szIpAddress);
  GetMacAddress(identity->macBytes, identity->szMacAddress);
}
