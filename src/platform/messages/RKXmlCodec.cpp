#include "platform/messages/RKXmlCodec.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <pugixml.hpp>
#include <type_traits>

#include "platform/messages/RKMessageCatalog.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Which bytes a text value writes as %XX.
struct EscapeTable {
  bool escape[256];
  constexpr EscapeTable() : escape() {
    for (int c = 0; c < 256; ++c) {
      escape[c] = c < 0x20 || c >= 0x7F || c == '%' || c == '<' || c == '>' || c == '&' ||
                  c == '"' || c == '\'';
    }
  }
};
constexpr EscapeTable kEscape;

bool NeedsEscape(unsigned char c) { return kEscape.escape[c]; }

// The encoder writes through a raw pointer into room reserved up front:
// UpperBound gives the most bytes a message can take.
size_t UpperBound(const RKMessageBase& message) {
  size_t bound = 68;  // <m ns="" ty="" tag=""></m> with the longest numbers
  const size_t count = message.FieldCount();
  for (size_t i = 0; i < count; ++i) {
    const RKMessageBase::FieldInfo field = message.Field(i);
    bound += 96;  // element, four numbered attributes, a value number
    if (field.kind == RKMessageBase::kText) bound += 3 * field.text.size();
    if (field.kind == RKMessageBase::kObject) bound += UpperBound(*field.object);
  }
  return bound;
}

class Writer {
 public:
  explicit Writer(char* at) : at_(at) {}
  char* at() const { return at_; }
  void Put(char c) { *at_++ = c; }
  template <size_t N>
  void Put(const char (&text)[N]) {
    std::memcpy(at_, text, N - 1);
    at_ += N - 1;
  }
  template <typename T>
  void Number(T value) {
    at_ = std::to_chars(at_, at_ + 24, value).ptr;
  }
  void Escaped(std::string_view text) {
    for (const char c : text) {
      const unsigned char byte = static_cast<unsigned char>(c);
      if (!NeedsEscape(byte)) {
        *at_++ = c;
      } else {
        at_[0] = '%';
        at_[1] = kHex[byte >> 4];
        at_[2] = kHex[byte & 15];
        at_ += 3;
      }
    }
  }

 private:
  char* at_;
};

void FieldHead(Writer& out, char element, const RKMessageBase::FieldInfo& field) {
  out.Put('<');
  out.Put(element);
  out.Put(" c=\"");
  out.Number(field.classKey);
  out.Put("\" k=\"");
  out.Number(field.fieldKey);
  out.Put("\" f=\"");
  out.Number(field.fieldNo);
  out.Put("\" s=\"");
  out.Number(field.slot);
  out.Put('"');
}

void EncodeMessage(const RKMessageBase& message, Writer& out) {
  out.Put("<m ns=\"");
  out.Number(message.getNamespace());
  out.Put("\" ty=\"");
  out.Number(message.getType());
  out.Put("\" tag=\"");
  out.Number(message.getTagID());
  out.Put('"');
  const size_t count = message.FieldCount();
  if (count == 0) {
    out.Put("/>");
    return;
  }
  out.Put('>');
  for (size_t i = 0; i < count; ++i) {
    const RKMessageBase::FieldInfo field = message.Field(i);
    switch (field.kind) {
      case RKMessageBase::kNumber:
        FieldHead(out, 'n', field);
        out.Put(" v=\"");
        out.Number(field.number);
        out.Put("\"/>");
        break;
      case RKMessageBase::kText:
        FieldHead(out, 't', field);
        out.Put(" v=\"");
        out.Escaped(field.text);
        out.Put("\"/>");
        break;
      case RKMessageBase::kObject:
        FieldHead(out, 'o', field);
        out.Put('>');
        EncodeMessage(*field.object, out);
        out.Put("</o>");
        break;
    }
  }
  out.Put("</m>");
}

void EncodeMessage(const RKMessageBase& message, std::string& out) {
  const size_t start = out.size();
  out.resize(start + UpperBound(message));
  Writer writer(&out[start]);
  EncodeMessage(message, writer);
  out.resize(static_cast<size_t>(writer.at() - out.data()));
}

CUxError Bad(const char* what) {
  return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADMSG, "malformed message: %s", what);
}

// Parses a whole decimal number of T's range; no sign for unsigned types.
template <typename T>
bool ParseNumber(const char* text, T& value) {
  const char* p = text;
  bool negative = false;
  if (std::is_signed<T>::value && *p == '-') {
    negative = true;
    ++p;
  }
  if (*p < '0' || *p > '9') return false;
  using Wide = unsigned long long;
  const Wide limit =
      negative ? Wide(std::numeric_limits<T>::max()) + 1 : Wide(std::numeric_limits<T>::max());
  Wide result = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    const Wide digit = Wide(*p - '0');
    if (result > (limit - digit) / 10) return false;
    result = result * 10 + digit;
  }
  if (*p != '\0') return false;
  if (negative) {
    value =
        result == limit ? std::numeric_limits<T>::min() : static_cast<T>(-static_cast<T>(result));
  } else {
    value = static_cast<T>(result);
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool Unescape(const char* text, std::string& out) {
  out.clear();
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p != '%') {
      const char* run = p;
      while (p[1] != '\0' && p[1] != '%') ++p;
      out.append(run, static_cast<size_t>(p - run + 1));
      continue;
    }
    const int high = HexValue(p[1]);
    const int low = high < 0 ? -1 : HexValue(p[2]);
    if (low < 0) return false;
    out += static_cast<char>(high * 16 + low);
    p += 2;
  }
  return true;
}

// Attribute names are one to three letters; each maps to a slot.
enum Attribute { kNs, kTy, kTag, kC, kK, kF, kS, kV, kAttributeCount, kUnknown = -1 };

int AttributeOf(const char* name) {
  switch (name[0]) {
    case 'n':
      return name[1] == 's' && name[2] == '\0' ? kNs : kUnknown;
    case 't':
      if (name[1] == 'y' && name[2] == '\0') return kTy;
      return name[1] == 'a' && name[2] == 'g' && name[3] == '\0' ? kTag : kUnknown;
    case 'c':
      return name[1] == '\0' ? kC : kUnknown;
    case 'k':
      return name[1] == '\0' ? kK : kUnknown;
    case 'f':
      return name[1] == '\0' ? kF : kUnknown;
    case 's':
      return name[1] == '\0' ? kS : kUnknown;
    case 'v':
      return name[1] == '\0' ? kV : kUnknown;
    default:
      return kUnknown;
  }
}

// Reads the attributes of |node|, which must be exactly those in |wanted|
// (a bit set of Attribute), each once.
bool ReadAttributes(const pugi::xml_node& node, unsigned wanted,
                    const char* (&values)[kAttributeCount]) {
  unsigned seen = 0;
  for (pugi::xml_attribute attribute = node.first_attribute(); attribute;
       attribute = attribute.next_attribute()) {
    const int index = AttributeOf(attribute.name());
    if (index < 0 || (wanted & (1u << index)) == 0 || (seen & (1u << index)) != 0) return false;
    seen |= 1u << index;
    values[index] = attribute.value();
  }
  return seen == wanted;
}

constexpr unsigned kMessageAttributes = (1u << kNs) | (1u << kTy) | (1u << kTag);
constexpr unsigned kObjectAttributes = (1u << kC) | (1u << kK) | (1u << kF) | (1u << kS);
constexpr unsigned kValueAttributes = kObjectAttributes | (1u << kV);

CUxError DecodeMessage(const pugi::xml_node& node, int depth, std::string& scratch,
                       std::unique_ptr<RKMessageBase>& out) {
  if (depth > RKXmlCodec::kMaxDepth) return Bad("nested too deeply");
  const char* element = node.name();
  if (element[0] != 'm' || element[1] != '\0') return Bad("message element expected");
  const char* values[kAttributeCount] = {};
  if (!ReadAttributes(node, kMessageAttributes, values)) return Bad("message attributes");
  int nameSpace = 0;
  int type = 0;
  unsigned long tagId = 0;
  if (!ParseNumber(values[kNs], nameSpace) || !ParseNumber(values[kTy], type) ||
      !ParseNumber(values[kTag], tagId)) {
    return Bad("message numbers");
  }
  const RKMessageClass* byTag = RKMessageCatalog::ByTag(tagId);
  const RKMessageClass* byNumbers = RKMessageCatalog::ByNumbers(nameSpace, type);
  if ((byTag != nullptr || byNumbers != nullptr) && byTag != byNumbers) {
    return Bad("tag id does not match the message class");
  }
  auto message = std::make_unique<RKMessageBase>(nameSpace, type, tagId);
  size_t children = 0;
  for (pugi::xml_node child = node.first_child(); child && children <= RKXmlCodec::kMaxFields;
       child = child.next_sibling()) {
    ++children;
  }
  message->ReserveFields(std::min(children, RKXmlCodec::kMaxFields), 64);
  size_t fields = 0;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element) return Bad("unexpected content");
    if (++fields > RKXmlCodec::kMaxFields) return Bad("too many fields");
    const char* name = child.name();
    const char kind = name[1] == '\0' ? name[0] : '\0';
    if (kind != 'n' && kind != 't' && kind != 'o') return Bad("unknown field element");
    if (!ReadAttributes(child, kind == 'o' ? kObjectAttributes : kValueAttributes, values)) {
      return Bad("field attributes");
    }
    unsigned long classKey = 0;
    unsigned int fieldKey = 0;
    short fieldNo = 0;
    short slot = 0;
    if (!ParseNumber(values[kC], classKey) || !ParseNumber(values[kK], fieldKey) ||
        !ParseNumber(values[kF], fieldNo) || !ParseNumber(values[kS], slot)) {
      return Bad("field numbers");
    }
    bool added = false;
    if (kind == 'n') {
      long long value = 0;
      if (child.first_child()) return Bad("unexpected content");
      if (!ParseNumber(values[kV], value)) return Bad("number value");
      added = message->AddDecodedNumber(fieldNo, slot, classKey, fieldKey, value);
    } else if (kind == 't') {
      if (child.first_child()) return Bad("unexpected content");
      const char* text = values[kV];
      if (std::strchr(text, '%') == nullptr) {
        added = message->AddDecodedText(fieldNo, slot, classKey, fieldKey, text);
      } else {
        if (!Unescape(text, scratch)) return Bad("text escape");
        added = message->AddDecodedText(fieldNo, slot, classKey, fieldKey, scratch);
      }
    } else {
      const pugi::xml_node inner = child.first_child();
      if (!inner || inner.type() != pugi::node_element || inner.next_sibling()) {
        return Bad("object field must hold one message");
      }
      std::unique_ptr<RKMessageBase> object;
      CUxError error = DecodeMessage(inner, depth + 1, scratch, object);
      if (error.IsError()) return error;
      added = message->AddDecodedObject(fieldNo, slot, classKey, fieldKey, object.release());
    }
    if (!added) return Bad("repeated field");
  }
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
  if (size == 0 || std::memchr(data, '\0', size) != nullptr) return Bad("empty or binary");
  pugi::xml_document document;
  // Every kind of node is kept, so that anything but one root element -
  // text after it, a declaration, a DOCTYPE, a comment - is seen and refused.
  // Entity references are not resolved: the encoder never writes one, so
  // one in a value reads as its literal text.
  const unsigned int options = pugi::parse_fragment | pugi::parse_doctype |
                               pugi::parse_declaration | pugi::parse_pi | pugi::parse_comments;
  const pugi::xml_parse_result parsed =
      inPlace ? document.load_buffer_inplace(data, size, options, pugi::encoding_utf8)
              : document.load_buffer(data, size, options, pugi::encoding_utf8);
  if (!parsed) return Bad(parsed.description());
  const pugi::xml_node root = document.first_child();
  if (!root || root.type() != pugi::node_element || root.next_sibling()) {
    return Bad("exactly one root element expected");
  }
  std::string scratch;
  return DecodeMessage(root, 1, scratch, message);
}

}  // namespace

void RKXmlCodec::Encode(const RKMessageBase& message, std::string& out) {
  EncodeMessage(message, out);
}

std::string RKXmlCodec::Encode(const RKMessageBase& message) {
  std::string out;
  EncodeMessage(message, out);
  return out;
}

CUxError RKXmlCodec::Decode(std::string_view xml, std::unique_ptr<RKMessageBase>& message) {
  return DecodeDocument(const_cast<char*>(xml.data()), xml.size(), false, message);
}

CUxError RKXmlCodec::DecodeInPlace(std::string& buffer, std::unique_ptr<RKMessageBase>& message) {
  return DecodeDocument(&buffer[0], buffer.size(), true, message);
}
