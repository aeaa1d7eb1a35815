// Decoding messages from any bytes: never a crash, and what decodes encodes
// to a document that decodes to the same message. That document spelled
// another way XML allows (single quotes, white space around '=', between
// attributes and between elements) reads the same through the decoder's
// general path, which the encoder's exact bytes never take.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/messages/RKXmlCodec.h"

namespace {

// In the encoder's form every '"' is a delimiter (values escape theirs, and
// their ' < > as well), so what lies between two of them is a value, left
// as it is, and what lies outside them is the markup, spaced out.
std::string Respelled(const std::string& canonical) {
  std::string out;
  out.reserve(canonical.size() * 2);
  bool inValue = false;
  for (size_t i = 0; i < canonical.size(); ++i) {
    const char c = canonical[i];
    const char next = i + 1 < canonical.size() ? canonical[i + 1] : '\0';
    if (c == '"') {
      inValue = !inValue;
      out += '\'';
    } else if (inValue) {
      out += c;
    } else if (c == '=') {
      out += " = ";
    } else if (c == ' ') {
      out += "\n\t ";
    } else if (c == '>' && next == '<') {
      out += "> \r\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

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
  std::string respelled = Respelled(encoded);
  std::unique_ptr<RKMessageBase> other;
  if (RKXmlCodec::DecodeInPlace(respelled, other).IsError()) __builtin_trap();
  if (RKXmlCodec::Encode(*other) != encoded) __builtin_trap();
  RKMessageBase copy(*again);
  copy.getTagName();
  return 0;
}
