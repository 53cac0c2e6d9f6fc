// Standard DES from libcrypto, mapped onto the cipher's form: the block
// cipher under test equals IP(E_K(IP^-1(x))).
#pragma once

#include <array>
#include <cstdint>

using Block = std::array<uint8_t, 8>;

Block InitialPermutation(const Block& x);
Block InverseInitialPermutation(const Block& x);

// Standard DES of one block (with IP and IP^-1), by libcrypto.
Block StandardDesEncrypt(const Block& key, const Block& x);

// IP(E_K(IP^-1(x))): what DesEncryptBlock must give.
Block ReferenceEncrypt(const Block& key, const Block& x);

// The block cipher under test, on a copy.
Block CodecEncrypt(const Block& key, const Block& x);
Block CodecDecrypt(const Block& key, const Block& x);
