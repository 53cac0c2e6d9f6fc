// The host identity: the local IPv4 address and the adapter's MAC address.
#pragma once

#include <cstdint>

// The host identity as the handshake record carries it.
struct HostIdentity {
  char szIpAddress[32];
  uint8_t macBytes[16];
  char szMacAddress[32];
};

// Reads both into identity (zeros where nothing was found).
void ReadHostIdentity(HostIdentity* identity);

// The greatest dotted local address in byte-wise text order, each address
// traced at level 1; out has room for 20 bytes. False (out untouched) when
// the host name does not resolve.
bool GetLocalIpAddress(char* out);
// The first Ethernet adapter's address: six bytes into bytes and twelve
// upper-case hexadecimal digits into text (room for 13), either may be null.
// Nothing is written when no adapter qualifies.
void GetMacAddress(uint8_t* bytes, char* text);

// The choice of the local address, one candidate at a time: each is traced
// "NO%d IP Address : %s\n" at level 1 with its number from 1, cut to 19
// characters, and kept when it compares greater than the best so far.
class CLocalAddressChoice {
 public:
  void Offer(uint32_t addrNetOrder);
  void OfferText(const char* dotted);
  bool Found() const { return m_bFound; }
  // Copies the best text into out (room for 20) when one was found.
  bool CopyTo(char* out) const;

 private:
  int m_nNumber = 0;
  bool m_bFound = false;
  char m_szBest[20] = {};
};

// Twelve upper-case hexadecimal digits of six bytes; text has room for 13.
void FormatMacAddress(const uint8_t* bytes, char* text);
