/*
 * Computes a CRC that can be continued from call to call. The public functions invert the value on
 * the way in and out, while HardwareCrc and TableCrc work on the inverted state and must agree for
 * every input. TqCrc32c picks between them at run time.
 */
#include "platform/journal/TqCrc32c.h"

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78u;  // reflected 0x1EDC6F41

// kTables[0] is the byte-wise table; kTables[k][b] is the CRC of byte b
// followed by k zero bytes, so eight bytes are folded in one step.
struct Tables {
  uint32_t t[8][256];
};

constexpr Tables MakeTables() {
  Tables tables{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t crc = byte;
    // Byte 0x80 shifts down to 1 in seven steps, and the eighth gives 0x82F63B78.
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1u) != 0 ? kPolynomial : 0u);
    tables.t[0][byte] = crc;
  }
  for (uint32_t byte = 0; byte < 256; ++byte) {
    for (int k = 1; k < 8; ++k) {
      // Feeds one more zero byte into the previous table's entry, so table k - 1, and all of t[0],
      // must be filled first.
      const uint32_t previous = tables.t[k - 1][byte];
      tables.t[k][byte] = (previous >> 8) ^ tables.t[0][previous & 0xFFu];
    }
  }
  return tables;
}

constexpr Tables kTables = MakeTables();

uint32_t Load32(const unsigned char* p) {
  uint32_t value;
  std::memcpy(&value, p, sizeof value);
  return value;  // x86-64 and the other targets we build for are little-endian
}

#if defined(__x86_64__)
// Only this function is compiled for SSE4.2, so call it only after HasHardwareCrc() returned true.
__attribute__((target("sse4.2"))) uint32_t HardwareCrc(uint32_t crc, const unsigned char* p,
                                                       size_t size) {
  uint64_t state = crc;
  // Single bytes until p is aligned to 8. With an address ending in 5 and 20 bytes: 3 singles, two
  // words, 1 left over.
  while (size > 0 && (reinterpret_cast<uintptr_t>(p) & 7u) != 0) {
    state = _mm_crc32_u8(static_cast<uint32_t>(state), *p++);
    --size;
  }
  while (size >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    state = _mm_crc32_u64(state, word);
    p += 8;
    size -= 8;
  }
  while (size > 0) {
    state = _mm_crc32_u8(static_cast<uint32_t>(state), *p++);
    --size;
  }
  return static_cast<uint32_t>(state);
}

bool HasHardwareCrc() {
  static const bool has = __builtin_cpu_supports("sse4.2");
  return has;
}
#endif

uint32_t TableCrc(uint32_t crc, const unsigned char* p, size_t size) {
  while (size >= 8) {
    const uint32_t low = Load32(p) ^ crc;
    const uint32_t high = Load32(p + 4);
    // The first byte has seven more after it in the block and so uses t[7]; the eighth uses t[0].
    // The old crc overlaps only the first four.
    crc = kTables.t[7][low & 0xFFu] ^ kTables.t[6][(low >> 8) & 0xFFu] ^
          kTables.t[5][(low >> 16) & 0xFFu] ^ kTables.t[4][low >> 24] ^ kTables.t[3][high & 0xFFu] ^
          kTables.t[2][(high >> 8) & 0xFFu] ^ kTables.t[1][(high >> 16) & 0xFFu] ^
          kTables.t[0][high >> 24];
    p += 8;
    size -= 8;
  }
  while (size > 0) {
    crc = (crc >> 8) ^ kTables.t[0][(crc ^ *p++) & 0xFFu];
    --size;
  }
  return crc;
}

}  // namespace

uint32_t TqCrc32cPortable(uint32_t crc, const void* data, size_t size) {
  // The inner inversion undoes the one that ended the previous call, which makes chaining work. A
  // crc of 0 starts from 0xFFFFFFFF, and size 0 returns crc unchanged.
  return ~TableCrc(~crc, static_cast<const unsigned char*>(data), size);
}

uint32_t TqCrc32c(uint32_t crc, const void* data, size_t size) {
#if defined(__x86_64__)
  if (HasHardwareCrc()) return ~HardwareCrc(~crc, static_cast<const unsigned char*>(data), size);
#endif
  return TqCrc32cPortable(crc, data, size);
}

bool TqCrc32cAccelerated() {
#if defined(__x86_64__)
  return HasHardwareCrc();
#else
  return false;
#endif
}
