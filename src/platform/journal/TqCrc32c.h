// CRC-32C (Castagnoli, reflected polynomial 0x82F63B78), as used by iSCSI,
// ext4 and SCTP: CRC-32C("123456789") = 0xE3069283.
//
// TqCrc32c uses the processor's crc32 instruction when it has one (SSE4.2,
// looked up once) and a slicing-by-8 table otherwise; both give the same
// values. Pure functions, thread-safe.
#ifndef TQPLATFORM_JOURNAL_TQCRC32C_H
#define TQPLATFORM_JOURNAL_TQCRC32C_H

#include <cstddef>
#include <cstdint>

#include "platform/base/TqExport.h"

// The CRC of |size| bytes at |data| continued from |crc|, the CRC of the
// bytes before them (0 for none): TqCrc32c(TqCrc32c(0, a), b) is the CRC of
// a followed by b.
TQ_EXPORT uint32_t TqCrc32c(uint32_t crc, const void* data, size_t size);

// The same through the table alone (for tests and machines without SSE4.2).
TQ_EXPORT uint32_t TqCrc32cPortable(uint32_t crc, const void* data, size_t size);

// Whether TqCrc32c uses the processor's instruction.
TQ_EXPORT bool TqCrc32cAccelerated();

#endif  // TQPLATFORM_JOURNAL_TQCRC32C_H
