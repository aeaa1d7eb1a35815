// Decoding messages from any bytes: never a crash, and what decodes encodes
// to a document that decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/messages/RKXmlCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::unique_ptr<RKMessageBase> message;
  const std::string xml(reinterpret_cast<const char*>(data), size);
  if (RKXmlCodec::Decode(xml, message).IsError()) {
    if (message) __builtin_trap();  // an error leaves nothing behind
    return 0;
  }
  const std::string encoded = RKXmlCodec::Encode(*message);
  std::unique_ptr<RKMessageBase> again;
  if (RKXmlCodec::Decode(encoded, again).IsError()) __builtin_trap();
  if (RKXmlCodec::Encode(*again) != encoded) __builtin_trap();
  RKMessageBase copy(*again);
  copy.getTagName();
  return 0;
}
