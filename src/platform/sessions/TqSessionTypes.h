// Types of the session layer that callers pass through without reading.
#ifndef TQPLATFORM_TQSESSIONTYPES_H
#define TQPLATFORM_TQSESSIONTYPES_H

#include <cstdint>

// The header of a host protocol exchange.
struct tqsHostProtocolHeader {
  uint32_t version = 1;
  uint32_t length = 0;
};

// A block of XDR data.
struct tqsDatabuf_v2 {
  unsigned long length = 0;
  unsigned char* data = nullptr;
};

#endif  // TQPLATFORM_TQSESSIONTYPES_H
