// The XML wire form of messages.
//
// One element per message, one per field, on one line, no declaration:
//
//   <m ns="26" ty="143" tag="437877285">
//     <o c="437877285" k="862141" f="1" s="1"><m ns="26" ty="141" tag="...">
//       <n c="444668950" k="12535786" f="1" s="1" v="4242"/>
//       <t c="444668950" k="998810" f="2" s="2" v="job%0Arunner"/>
//     </m></o>
//   </m>
//
// <n> is a 64-bit number, <t> a text, <o> a sub-object; c, k, f and s are
// the class key, field key, field number and slot. Texts are byte strings:
// bytes below 0x20, from 0x7F up, and % < > & " ' are written as %XX, so the
// document is plain ASCII and every byte string reads back exactly.
//
// Decoding takes untrusted input: it refuses documents over
// kMaxDocumentBytes, nesting deeper than kMaxDepth messages, more than
// kMaxFields fields in one message, anything but exactly one root <m>,
// unknown or repeated elements and attributes, numbers that do not parse or
// fit, bad escapes and repeated fields, and any content but white space and
// field elements: text, comments, CDATA, processing instructions, a
// declaration or a DOCTYPE (so no entity is ever defined, let alone
// expanded). It takes what XML lets a writer vary - white space between
// attributes and elements, single quotes, end tags, attribute order,
// leading zeros - and reads it as the same message.
//
// Both directions are single passes over flat memory: Encode writes into
// room reserved once in |out|, and decoding reads the document where it
// lies and allocates only the messages it makes, each once.
#ifndef TQPLATFORM_RKXMLCODEC_H
#define TQPLATFORM_RKXMLCODEC_H

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"
#include "platform/messages/RKMessageBase.h"

class TQ_EXPORT RKXmlCodec {
 public:
  static constexpr size_t kMaxDocumentBytes = 4u << 20;
  static constexpr int kMaxDepth = 8;
  static constexpr size_t kMaxFields = 256;

  // Appends the XML form of |message| to |out|.
  static void Encode(const RKMessageBase& message, std::string& out);
  static std::string Encode(const RKMessageBase& message);
  // Reads one message. On error |message| is left empty and the error
  // (errno EBADMSG, or EMSGSIZE for size) says what was wrong.
  static CUxError Decode(std::string_view xml, std::unique_ptr<RKMessageBase>& message);
  // The same, for a caller that owns the buffer, which may be clobbered
  // (today it is left as it was: neither form copies the document).
  static CUxError DecodeInPlace(std::string& buffer, std::unique_ptr<RKMessageBase>& message);
};

#endif  // TQPLATFORM_RKXMLCODEC_H
