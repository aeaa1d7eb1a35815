/*
 * Turns a message tree into compact XML text and back. Encoding walks the fields recursively and
 * appends straight to one output string. Decoding checks the size and bytes, lets pugixml parse
 * them, then rebuilds the tree from the root element down. It is strict: an unknown element, a
 * missing, repeated or extra attribute, or stray content refuses the whole document, and the
 * caller then gets an error and a null message. No state is kept between calls.
 */
#include "platform/RKXmlCodec.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <pugixml.hpp>

#include "platform/RKMessageCatalog.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Lets through printable ASCII except the percent sign and the XML special characters, so escaped
// text needs no XML entities and cannot be altered by whitespace handling.
bool NeedsEscape(unsigned char c) {
  return c < 0x20 || c >= 0x7F || c == '%' || c == '<' || c == '>' || c == '&' || c == '"' ||
         c == '\'';
}

// Copies each run of plain characters in one append and writes other bytes as a percent sign and
// two hex digits: a<b becomes a%3Cb. UTF-8 is escaped byte by byte.
void AppendEscaped(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* run = p;
    while (p < end && !NeedsEscape(static_cast<unsigned char>(*p))) ++p;
    out.append(run, static_cast<size_t>(p - run));
    if (p < end) {
      const unsigned char c = static_cast<unsigned char>(*p++);
      const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(escaped, 3);
    }
  }
}

template <typename T>
void AppendNumber(std::string& out, T value) {
  // The longest 64-bit number takes 20 characters, sign included, so to_chars cannot run out of
  // room. It writes no NUL, hence the append up to result.ptr.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Leaves the tag open: number and text fields still add their v attribute, and object fields go on
// to hold a nested message.
void AppendFieldHead(std::string& out, char element, const RKMessageBase::FieldInfo& field) {
  out += '<';
  out += element;
  out += " c=\"";
  AppendNumber(out, field.classKey);
  out += "\" k=\"";
  AppendNumber(out, field.fieldKey);
  out += "\" f=\"";
  AppendNumber(out, field.fieldNo);
  out += "\" s=\"";
  AppendNumber(out, field.slot);
  out += '"';
}

void EncodeMessage(const RKMessageBase& message, std::string& out) {
  out += "<m ns=\"";
  AppendNumber(out, message.getNamespace());
  out += "\" ty=\"";
  AppendNumber(out, message.getType());
  out += "\" tag=\"";
  AppendNumber(out, message.getTagID());
  out += '"';
  const size_t count = message.FieldCount();
  if (count == 0) {
    out += "/>";
    return;
  }
  out += '>';
  for (size_t i = 0; i < count; ++i) {
    const RKMessageBase::FieldInfo field = message.Field(i);
    switch (field.kind) {
      case RKMessageBase::kNumber:
        AppendFieldHead(out, 'n', field);
        out += " v=\"";
        AppendNumber(out, field.number);
        out += "\"/>";
        break;
      case RKMessageBase::kText:
        AppendFieldHead(out, 't', field);
        out += " v=\"";
        AppendEscaped(out, field.text);
        out += "\"/>";
        break;
      case RKMessageBase::kObject:
        AppendFieldHead(out, 'o', field);
        out += '>';
        // The pointer is followed unchecked, so a kObject field must carry an object.
        EncodeMessage(*field.object, out);
        out += "</o>";
        break;
    }
  }
  out += "</m>";
}

CUxError Bad(const char* what) {
  return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADMSG, "malformed message: %s", what);
}

// Accepts text only if all of it is one number that fits T. Empty text, 12x, a leading space or
// plus sign and an overflow are refused, as is anything over 20 characters, even if only leading
// zeros make it that long.
template <typename T>
bool ParseNumber(const char* text, T& value) {
  const size_t length = std::strlen(text);
  if (length == 0 || length > 20) return false;
  const auto result = std::from_chars(text, text + length, value);
  return result.ec == std::errc() && result.ptr == text + length;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses AppendEscaped and also takes lower-case digits: %3C gives 3 * 16 + 12 = 60, the
// less-than sign. A percent sign without two hex digits after it fails, and out then holds only
// the part read so far.
bool Unescape(const char* text, std::string& out) {
  out.clear();
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    const int high = HexValue(p[1]);
    // The second digit is read only if the first was valid. In text ending right after the percent
    // sign, p[1] is the closing NUL, so nothing beyond it is touched.
    const int low = high < 0 ? -1 : HexValue(p[2]);
    if (low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    p += 2;
  }
  return true;
}

// The attributes an element must carry, each exactly once.
struct Attributes {
  // Five is the most an element carries (c, k, f, s and v). Each value is stored at the index of
  // its name, whatever order the document uses.
  const char* names[5];
  const char* values[5];
  int count;
};

bool ReadAttributes(const pugi::xml_node& node, Attributes& wanted) {
  for (int i = 0; i < wanted.count; ++i) wanted.values[i] = nullptr;
  int seen = 0;
  for (const pugi::xml_attribute& attribute : node.attributes()) {
    int index = -1;
    for (int i = 0; i < wanted.count; ++i) {
      if (std::strcmp(attribute.name(), wanted.names[i]) == 0) index = i;
    }
    if (index < 0 || wanted.values[index] != nullptr) return false;  // unknown or repeated
    wanted.values[index] = attribute.value();
    ++seen;
  }
  // Repeats were refused above, so equal counts prove that none is missing. The values point into
  // the pugixml document and are valid only while it lives.
  return seen == wanted.count;
}

CUxError DecodeMessage(const pugi::xml_node& node, int depth,
                       std::unique_ptr<RKMessageBase>& out) {
  if (depth > RKXmlCodec::kMaxDepth) return Bad("nested too deeply");
  if (std::strcmp(node.name(), "m") != 0) return Bad("message element expected");
  Attributes head{{"ns", "ty", "tag"}, {}, 3};
  if (!ReadAttributes(node, head)) return Bad("message attributes");
  int nameSpace = 0;
  int type = 0;
  unsigned long tagId = 0;
  if (!ParseNumber(head.values[0], nameSpace) || !ParseNumber(head.values[1], type) ||
      !ParseNumber(head.values[2], tagId)) {
    return Bad("message numbers");
  }
  const RKMessageClass* byTag = RKMessageCatalog::ByTag(tagId);
  const RKMessageClass* byNumbers = RKMessageCatalog::ByNumbers(nameSpace, type);
  // Both lookups must give the same class, or both none. A message wholly unknown to the catalog
  // is therefore accepted, while a known tag with unknown numbers is refused.
  if ((byTag != nullptr || byNumbers != nullptr) && byTag != byNumbers) {
    return Bad("tag id does not match the message class");
  }
  auto message = std::make_unique<RKMessageBase>(nameSpace, type, tagId);
  size_t fields = 0;
  std::string text;
  for (const pugi::xml_node& child : node.children()) {
    if (child.type() != pugi::node_element) return Bad("unexpected content");
    // Counts the fields of this message alone; a nested message starts again from zero.
    if (++fields > RKXmlCodec::kMaxFields) return Bad("too many fields");
    const char* name = child.name();
    const bool isObject = std::strcmp(name, "o") == 0;
    const bool isNumber = std::strcmp(name, "n") == 0;
    const bool isText = std::strcmp(name, "t") == 0;
    if (!isObject && !isNumber && !isText) return Bad("unknown field element");
    // An object field has no v attribute, so only the first four names are wanted, and a v on it
    // is refused as unknown.
    Attributes field{{"c", "k", "f", "s", "v"}, {}, isObject ? 4 : 5};
    if (!ReadAttributes(child, field)) return Bad("field attributes");
    unsigned long classKey = 0;
    unsigned int fieldKey = 0;
    short fieldNo = 0;
    short slot = 0;
    if (!ParseNumber(field.values[0], classKey) || !ParseNumber(field.values[1], fieldKey) ||
        !ParseNumber(field.values[2], fieldNo) || !ParseNumber(field.values[3], slot)) {
      return Bad("field numbers");
    }
    bool added = false;
    if (isNumber) {
      long long value = 0;
      if (child.first_child()) return Bad("unexpected content");
      if (!ParseNumber(field.values[4], value)) return Bad("number value");
      added = message->AddDecodedNumber(fieldNo, slot, classKey, fieldKey, value);
    } else if (isText) {
      if (child.first_child()) return Bad("unexpected content");
      if (!Unescape(field.values[4], text)) return Bad("text escape");
      added = message->AddDecodedText(fieldNo, slot, classKey, fieldKey, text);
    } else {
      const pugi::xml_node inner = child.first_child();
      // Comments are kept by the parser, so even one beside the inner message counts as a sibling
      // and is refused.
      if (!inner || inner.type() != pugi::node_element || inner.next_sibling()) {
        return Bad("object field must hold one message");
      }
      std::unique_ptr<RKMessageBase> object;
      CUxError error = DecodeMessage(inner, depth + 1, object);
      if (error.IsError()) return error;
      // After release() nothing here frees the object; ownership passes with the call.
      added = message->AddDecodedObject(fieldNo, slot, classKey, fieldKey, object.release());
    }
    if (!added) return Bad("repeated field");
  }
  // Set only once every field has been read. On an early return the local pointer frees the partly
  // built message.
  out = std::move(message);
  return CUxError::Success();
}

CUxError DecodeDocument(char* data, size_t size, bool inPlace,
                        std::unique_ptr<RKMessageBase>& message) {
  message.reset();
  if (size > RKXmlCodec::kMaxDocumentBytes) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EMSGSIZE, "message of %zu bytes is too large",
                                   size);
  }
  // Values are later read as C strings, where a raw NUL would hide whatever follows it.
  if (size == 0 || std::memchr(data, '\0', size) != nullptr) return Bad("empty or binary");
  pugi::xml_document document;
  // Every kind of node is kept, so that anything but one root element -
  // text after it, a declaration, a DOCTYPE, a comment - is seen and refused.
  const unsigned int options = pugi::parse_escapes | pugi::parse_fragment | pugi::parse_doctype |
                               pugi::parse_declaration | pugi::parse_pi | pugi::parse_comments;
  const pugi::xml_parse_result parsed =
      inPlace ? document.load_buffer_inplace(data, size, options, pugi::encoding_utf8)
              : document.load_buffer(data, size, options, pugi::encoding_utf8);
  if (!parsed) return Bad(parsed.description());
  const pugi::xml_node root = document.first_child();
  if (!root || root.type() != pugi::node_element || root.next_sibling()) {
    return Bad("exactly one root element expected");
  }
  // The root counts as level 1, so exactly kMaxDepth nested messages are allowed.
  return DecodeMessage(root, 1, message);
}

}  // namespace

// Appends to out and keeps what it already holds.
void RKXmlCodec::Encode(const RKMessageBase& message, std::string& out) {
  EncodeMessage(message, out);
}

std::string RKXmlCodec::Encode(const RKMessageBase& message) {
  std::string out;
  EncodeMessage(message, out);
  return out;
}

CUxError RKXmlCodec::Decode(std::string_view xml, std::unique_ptr<RKMessageBase>& message) {
  // The const_cast only serves the shared signature: with inPlace false, pugixml parses a copy and
  // the caller's text stays unchanged.
  return DecodeDocument(const_cast<char*>(xml.data()), xml.size(), false, message);
}

// Spares that copy by letting pugixml write into the buffer, so its text must not be used
// afterwards.
CUxError RKXmlCodec::DecodeInPlace(std::string& buffer, std::unique_ptr<RKMessageBase>& message) {
  return DecodeDocument(&buffer[0], buffer.size(), true, message);
}
