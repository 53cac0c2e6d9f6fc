// DES block cipher without the initial and final permutations.
//
// The S-P tables are shared by the whole process; the key schedule is one
// process-wide buffer as well, so a caller holds the codec's DES lock from
// DesSetKey until its last block call.
#pragma once

#include <cstddef>
#include <cstdint>

// Marks the cipher initialised. The tables are computed when the program is
// compiled, so no memory is needed and the result is always 0 (also when
// already initialised); the block calls work even before it.
int DesInit(int mode);
// Marks the cipher uninitialised: 0, or -1 when it was not initialised.
int DesDone();
// Builds the 16 round subkeys from 8 key bytes; the low bit of each byte takes
// no part. Returns 0.
int DesSetKey(const uint8_t* key);
// Enciphers / deciphers 8 bytes in place with the current schedule.
void DesEncryptBlock(uint8_t* block);
void DesDecryptBlock(uint8_t* block);
// Enciphers / deciphers blockCount consecutive 8-byte blocks in place, each
// by itself (electronic codebook). Same bytes as one block call per block,
// but several blocks are worked on at once.
void DesEncryptBlocks(uint8_t* data, size_t blockCount);
void DesDecryptBlocks(uint8_t* data, size_t blockCount);
// DesSetKey(key) followed by DesEncryptBlocks / DesDecryptBlocks, done
// together: the schedule is built while the first blocks run.
void DesSetKeyAndEncryptBlocks(const uint8_t* key, uint8_t* data, size_t blockCount);
void DesSetKeyAndDecryptBlocks(const uint8_t* key, uint8_t* data, size_t blockCount);
