// The XML codec. Both directions work on flat memory: the encoder writes
// through a pointer into room reserved once for the whole document, and the
// decoder reads the document where it lies, gathering each message's fields
// before it makes the message, so that every message is allocated once with
// room for exactly its fields and text bytes. The decoder's fast path takes
// the exact form the encoder writes (fixed attribute order, numbers parsed
// as they are scanned); a general reader of the same grammar takes any
// other spelling. bench/SessionBench.cpp says what this costs and why.
#include "platform/messages/RKXmlCodec.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "platform/messages/RKMessageCatalog.h"

namespace {

// ---------------------------------------------------------------- encoding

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

// The eight decimal digits of |v| < 10^8, leading zeros included, as the
// bytes of a 64-bit word (the first digit lowest). Both halves of four
// digits are split at once into pairs, then the pairs into digits, each
// division by 100 or 10 done as a multiplication and a shift, exact for
// these ranges.
inline uint64_t EightDigitText(uint32_t v) {
  const uint64_t high = v / 10000;
  const uint64_t low = v % 10000;
  uint64_t x = high | (low << 32);
  const uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007Full;
  x = hundreds | ((x - hundreds * 100) << 16);
  const uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000Full;
  x = tens | ((x - tens * 10) << 8);
  return x + 0x3030303030303030ull;
}

// The number of digits of 0 < v < 10^8: from the number of bits, times
// log10(2) (1233 / 4096), one too few or right.
inline int DigitCount(uint32_t v) {
  static constexpr uint32_t kPowers[] = {1,      10,      100,      1000,     10000,
                                         100000, 1000000, 10000000, 100000000};
  const int guess = ((32 - __builtin_clz(v | 1)) * 1233) >> 12;
  return guess + (v >= kPowers[guess]);
}

// Writes |v| in decimal at |at| and returns its end. It may write up to
// kNumberSpill bytes past that end, which the encoder's room allows for.
constexpr size_t kNumberSpill = 8;
char* WriteUnsigned(char* at, uint64_t v) {
  if (v < 10) {
    *at = static_cast<char>('0' + v);
    return at + 1;
  }
  if (v < 100000000) {
    const int count = DigitCount(static_cast<uint32_t>(v));
    const uint64_t text = EightDigitText(static_cast<uint32_t>(v)) >> (8 * (8 - count));
    std::memcpy(at, &text, 8);
    return at + count;
  }
  if (v < 10000000000000000ull) {
    at = WriteUnsigned(at, v / 100000000);
    const uint64_t text = EightDigitText(static_cast<uint32_t>(v % 100000000));
    std::memcpy(at, &text, 8);
    return at + 8;
  }
  return std::to_chars(at, at + 20, v).ptr;
}

// The encoder writes through a raw pointer into room reserved up front:
// UpperBound gives the most bytes a message can take, with room for what
// numbers and class keys write past their ends.
constexpr size_t kMessageBound = 96;  // <m ns="" ty="" tag=""></m>: 68 bytes at most
constexpr size_t kFieldBound = 128;   // <n c="" k="" f="" s="" v=""/>: 91 bytes at most
size_t UpperBound(const RKMessageBase& message) {
  size_t bound = kMessageBound;
  const size_t count = message.FieldCount();
  for (size_t i = 0; i < count; ++i) {
    const RKMessageBase::FieldInfo field = message.Field(i);
    bound += kFieldBound;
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
    using Unsigned = std::make_unsigned_t<T>;
    Unsigned magnitude = static_cast<Unsigned>(value);
    if constexpr (std::is_signed<T>::value) {
      if (value < 0) {
        *at_++ = '-';
        magnitude = static_cast<Unsigned>(Unsigned(0) - magnitude);
      }
    }
    at_ = WriteUnsigned(at_, magnitude);
  }
  // |size| bytes of |text|, which holds at least |copied| bytes; all
  // |copied| are written (up to |copied| - |size| past the end).
  void PutPadded(const char* text, size_t size, size_t copied) {
    std::memcpy(at_, text, copied);
    at_ += size;
  }
  // Eight bytes without anything to escape are copied at once.
  void Escaped(std::string_view text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* end = p + text.size();
    const bool* escape = kEscape.escape;
    while (end - p >= 8) {
      if (!(escape[p[0]] | escape[p[1]] | escape[p[2]] | escape[p[3]] | escape[p[4]] |
            escape[p[5]] | escape[p[6]] | escape[p[7]])) {
        std::memcpy(at_, p, 8);
        at_ += 8;
        p += 8;
        continue;
      }
      for (const unsigned char* stop = p + 8; p < stop; ++p) Byte(*p);
    }
    for (; p < end; ++p) Byte(*p);
  }
  void Byte(unsigned char byte) {
    if (!NeedsEscape(byte)) {
      *at_++ = static_cast<char>(byte);
      return;
    }
    at_[0] = '%';
    at_[1] = kHex[byte >> 4];
    at_[2] = kHex[byte & 15];
    at_ += 3;
  }

 private:
  char* at_;
};

// The decimal text of the class key the fields of one message share (their
// class's tag, as a rule), made once and copied after.
class ClassKeyText {
 public:
  void Write(Writer& out, unsigned long key) {
    if (length_ == 0 || key != key_) {
      key_ = key;
      length_ = static_cast<size_t>(WriteUnsigned(text_, key) - text_);
    }
    out.PutPadded(text_, length_, sizeof text_);
  }

 private:
  unsigned long key_ = 0;
  size_t length_ = 0;
  char text_[20 + kNumberSpill];
};

void FieldHead(Writer& out, char element, const RKMessageBase::FieldInfo& field,
               ClassKeyText& classKey) {
  out.Put('<');
  out.Put(element);
  out.Put(" c=\"");
  classKey.Write(out, field.classKey);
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
  ClassKeyText classKey;
  for (size_t i = 0; i < count; ++i) {
    const RKMessageBase::FieldInfo field = message.Field(i);
    switch (field.kind) {
      case RKMessageBase::kNumber:
        FieldHead(out, 'n', field, classKey);
        out.Put(" v=\"");
        out.Number(field.number);
        out.Put("\"/>");
        break;
      case RKMessageBase::kText:
        FieldHead(out, 't', field, classKey);
        out.Put(" v=\"");
        out.Escaped(field.text);
        out.Put("\"/>");
        break;
      case RKMessageBase::kObject:
        FieldHead(out, 'o', field, classKey);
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

// ---------------------------------------------------------------- decoding

CUxError Bad(const char* what) {
  return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EBADMSG, "malformed message: %s", what);
}

// Reads up to eight digits at |p|, which must have eight bytes: how many
// there are (0 to 8) and their value. The eight bytes are worked on as one
// 64-bit word (the first byte lowest): the first byte that is not a digit is
// the first whose top bit is set after subtracting '0' or adding 0x46 from
// each byte (borrows and carries only move to later bytes), and the digits
// before it are summed in three multiplications, pairs then fours then all.
inline int EightDigits(const char* p, uint64_t& value) {
  uint64_t chunk;
  std::memcpy(&chunk, p, 8);
  const uint64_t digits = chunk - 0x3030303030303030ull;
  const uint64_t other = (digits | (chunk + 0x4646464646464646ull)) & 0x8080808080808080ull;
  const int count = other == 0 ? 8 : __builtin_ctzll(other) / 8;
  if (count == 0) {
    value = 0;
    return 0;
  }
  uint64_t v = digits << (8 * (8 - count));  // leading zeros in place of what follows
  v = (v * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FFull) * 6553601) >> 16;
  value = ((v & 0x0000FFFF0000FFFFull) * 42949672960001ull) >> 32;
  return count;
}

// Reads a decimal number of T's range from |p| on, a sign only for signed
// types, and returns where it ends; null when there is no digit or the
// number does not fit. Leading zeros are allowed.
template <typename T>
inline __attribute__((always_inline)) const char* ReadNumber(const char* p, const char* end,
                                                             T& value) {
  using Wide = unsigned long long;
  static_assert(sizeof(Wide) == sizeof(uint64_t), "64-bit numbers");
  bool negative = false;
  if (std::is_signed<T>::value && p < end && *p == '-') {
    negative = true;
    ++p;
  }
  const char* digits = p;
  Wide result = 0;
  bool more = true;
  if (end - p >= 8) {  // as a rule: a quote and more of the document follow
    uint64_t first = 0;
    const int count = EightDigits(p, first);
    result = first;
    p += count;
    more = count == 8;
  }
  constexpr Wide kTenth = std::numeric_limits<Wide>::max() / 10;
  constexpr Wide kLastDigit = std::numeric_limits<Wide>::max() % 10;
  for (; more && p < end; ++p) {
    const Wide digit = Wide(static_cast<unsigned char>(*p)) - '0';
    if (digit > 9) break;
    if (result >= kTenth && (result > kTenth || digit > kLastDigit)) return nullptr;
    result = result * 10 + digit;
  }
  if (p == digits) return nullptr;
  const Wide limit =
      negative ? Wide(std::numeric_limits<T>::max()) + 1 : Wide(std::numeric_limits<T>::max());
  if (result > limit) return nullptr;
  if (negative) {
    value =
        result == limit ? std::numeric_limits<T>::min() : static_cast<T>(-static_cast<T>(result));
  } else {
    value = static_cast<T>(result);
  }
  return p;
}

// The whole of [text, end) as a number.
template <typename T>
bool ParseNumber(const char* text, const char* end, T& value) {
  return ReadNumber(text, end, value) == end;
}

struct HexTable {
  signed char value[256];
  constexpr HexTable() : value() {
    for (int c = 0; c < 256; ++c) {
      value[c] = c >= '0' && c <= '9'   ? static_cast<signed char>(c - '0')
                 : c >= 'A' && c <= 'F' ? static_cast<signed char>(c - 'A' + 10)
                 : c >= 'a' && c <= 'f' ? static_cast<signed char>(c - 'a' + 10)
                                        : -1;
    }
  }
};
constexpr HexTable kHexValue;

int HexValue(char c) { return kHexValue.value[static_cast<unsigned char>(c)]; }

// The length of [text, end) once its %XX escapes are read; false for a bad
// escape.
bool UnescapedLength(const char* text, const char* end, size_t& length) {
  length = 0;
  for (const char* p = text; p < end;) {
    const char* percent = static_cast<const char*>(std::memchr(p, '%', end - p));
    if (percent == nullptr) {
      length += static_cast<size_t>(end - p);
      break;
    }
    if (end - percent < 3 || HexValue(percent[1]) < 0 || HexValue(percent[2]) < 0) return false;
    length += static_cast<size_t>(percent - p) + 1;
    p = percent + 3;
  }
  return true;
}

// Writes [text, end), whose escapes UnescapedLength checked, to |out|.
void Unescape(const char* text, const char* end, char* out) {
  for (const char* p = text; p < end;) {
    const char* percent = static_cast<const char*>(std::memchr(p, '%', end - p));
    const char* run = percent != nullptr ? percent : end;
    std::memcpy(out, p, static_cast<size_t>(run - p));
    out += run - p;
    if (percent == nullptr) break;
    *out++ = static_cast<char>(HexValue(percent[1]) * 16 + HexValue(percent[2]));
    p = percent + 3;
  }
}

// Attribute names are one to three letters; each maps to a slot.
enum Attribute { kNs, kTy, kTag, kC, kK, kF, kS, kV, kAttributeCount, kUnknown = -1 };

int AttributeOf(const char* name, size_t length) {
  if (length == 1) {
    switch (name[0]) {
      case 'c':
        return kC;
      case 'k':
        return kK;
      case 'f':
        return kF;
      case 's':
        return kS;
      case 'v':
        return kV;
      default:
        return kUnknown;
    }
  }
  if (length == 2 && name[0] == 'n' && name[1] == 's') return kNs;
  if (length == 2 && name[0] == 't' && name[1] == 'y') return kTy;
  if (length == 3 && name[0] == 't' && name[1] == 'a' && name[2] == 'g') return kTag;
  return kUnknown;
}

constexpr unsigned kMessageAttributes = (1u << kNs) | (1u << kTy) | (1u << kTag);
constexpr unsigned kObjectAttributes = (1u << kC) | (1u << kK) | (1u << kF) | (1u << kS);
constexpr unsigned kValueAttributes = kObjectAttributes | (1u << kV);

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end an element or attribute name.
bool EndsName(char c) { return IsSpace(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

// Bytes [begin, end) of the document.
struct Span {
  const char* begin;
  const char* end;
};

// What the start tag of a message says.
struct MessageTag {
  int nameSpace;
  int type;
  unsigned long tagId;
  bool empty;  // ended by "/>"
};

// What the start tag of a field says.
struct FieldTag {
  unsigned long classKey;
  unsigned int fieldKey;
  short fieldNo;
  short slot;
  Span value;  // v, as written
  bool empty;  // ended by "/>"
};

// A field read from the document but not yet added to its message.
struct Pending {
  unsigned long classKey;
  unsigned int fieldKey;
  short fieldNo;
  short slot;
  RKMessageBase::FieldKind kind;
  bool escaped;
  long long number;
  Span text;              // as written
  size_t length;          // of the text once unescaped
  RKMessageBase* object;  // owned while pending
};

// The pending fields of the messages being read, innermost message last.
// Up to kInline fields live on the stack; more go to the heap.
class PendingStack {
 public:
  PendingStack() : data_(inline_) {}
  ~PendingStack() { PopTo(0, true); }
  PendingStack(const PendingStack&) = delete;
  PendingStack& operator=(const PendingStack&) = delete;

  size_t size() const { return size_; }
  Pending& operator[](size_t index) { return data_[index]; }
  // A new entry on top, for the caller to fill member by member (filled
  // in place rather than copied whole: a copy of a struct just written
  // member by member stalls on store forwarding).
  Pending& Add() {
    if (size_ == capacity_) Grow();
    return data_[size_++];
  }
  // Drops the fields from |size| on, freeing their objects when |free|.
  void PopTo(size_t size, bool free) {
    if (free) {
      for (size_t i = size; i < size_; ++i) {
        if (data_[i].kind == RKMessageBase::kObject) delete data_[i].object;
      }
    }
    size_ = size;
  }

 private:
  static constexpr size_t kInline = 24;
  void Grow() {
    std::vector<Pending> bigger(capacity_ * 2);
    std::copy(data_, data_ + size_, bigger.begin());
    heap_.swap(bigger);
    data_ = heap_.data();
    capacity_ = heap_.size();
  }

  Pending inline_[kInline];
  std::vector<Pending> heap_;
  Pending* data_;
  size_t size_ = 0;
  size_t capacity_ = kInline;
};

// The fast path's view of the document: a position and the end, kept in
// registers while a start tag is read. Every step checks the bytes it needs
// and moves on only when they are what the encoder writes.
struct Cursor {
  const char* p;
  const char* end;

  template <size_t N>
  bool Take(const char (&text)[N]) {
    if (static_cast<size_t>(end - p) < N - 1 || std::memcmp(p, text, N - 1) != 0) return false;
    p += N - 1;
    return true;
  }
  // A number and its closing '"'.
  template <typename T>
  bool Number(T& value) {
    // One digit, as field numbers, slots and many values are.
    if (end - p >= 2 && p[1] == '"' && static_cast<unsigned char>(p[0] - '0') <= 9) {
      value = static_cast<T>(p[0] - '0');
      p += 2;
      return true;
    }
    const char* after = ReadNumber(p, end, value);
    if (after == nullptr || after == end || *after != '"') return false;
    p = after + 1;
    return true;
  }
  // A class key and its closing '"'. The fields of a message mostly carry
  // the same class key, so the text of the last one read (|known|, with
  // its value) is compared first; a new one becomes the known one.
  bool Key(unsigned long& value, Span& known, unsigned long& knownValue) {
    const size_t length = static_cast<size_t>(known.end - known.begin);
    if (length > 0 && static_cast<size_t>(end - p) > length &&
        std::memcmp(p, known.begin, length) == 0 && p[length] == '"') {
      value = knownValue;
      p += length + 1;
      return true;
    }
    const char* start = p;
    if (!Number(value)) return false;
    known = Span{start, p - 1};
    knownValue = value;
    return true;
  }
  // A text up to its closing '"'.
  bool Text(Span& value) {
    const char* close = static_cast<const char*>(std::memchr(p, '"', end - p));
    if (close == nullptr) return false;
    value = Span{p, close};
    p = close + 1;
    return true;
  }
  // "/>" or ">".
  bool TagEnd(bool& empty) {
    if (p < end && *p == '>') {
      empty = false;
      ++p;
      return true;
    }
    empty = true;
    return Take("/>");
  }
};

// Reads one document. It takes the XML the encoder's form is made of, with
// the liberties XML gives a writer: white space between attributes, around
// '=', between elements and around the root, single quotes, an end tag
// instead of "/>", a byte order mark. Anything else - text, comments,
// CDATA, processing instructions, declarations, a DOCTYPE - is refused.
// Entity references are not resolved: the encoder never writes one, so one
// in a value reads as its literal text.
//
// Each start tag is first read by the fast path, which takes only the exact
// bytes the encoder writes; when they differ it is read again by the
// general path. It never reads outside [begin, end).
class Reader {
 public:
  Reader(const char* begin, const char* end) : p_(begin), end_(end) {}

  CUxError Document(std::unique_ptr<RKMessageBase>& out) {
    if (end_ - p_ >= 3 && std::memcmp(p_, "\xEF\xBB\xBF", 3) == 0) p_ += 3;
    SkipSpace();
    if (!Message(1, out)) return Bad(error_);
    SkipSpace();
    if (p_ != end_) {
      out.reset();
      return Bad("exactly one root element expected");
    }
    return CUxError::Success();
  }

 private:
  // Notes what was wrong; false, for the callers to pass on.
  bool Fail(const char* what) {
    error_ = what;
    return false;
  }
  size_t Left() const { return static_cast<size_t>(end_ - p_); }
  void SkipSpace() {
    while (p_ < end_ && IsSpace(*p_)) ++p_;
  }
  // Takes |text| when the document goes on with it.
  template <size_t N>
  bool Take(const char (&text)[N]) {
    Cursor at{p_, end_};
    if (!at.Take(text)) return false;
    p_ = at.p;
    return true;
  }

  // Reads "<" and a name of one byte, which it gives; anything else gives
  // false.
  bool ElementName(char& name) {
    if (Left() < 3 || p_[0] != '<' || EndsName(p_[1]) || !EndsName(p_[2])) return false;
    name = p_[1];
    p_ += 2;
    return true;
  }

  // The start tag of a message, after its name.
  bool MessageStart(MessageTag& tag) {
    Cursor at{p_, end_};
    if (at.Take(" ns=\"") && at.Number(tag.nameSpace) && at.Take(" ty=\"") && at.Number(tag.type) &&
        at.Take(" tag=\"") && at.Number(tag.tagId) && at.TagEnd(tag.empty)) {
      p_ = at.p;
      return true;
    }
    Span values[kAttributeCount] = {};
    if (!Attributes(kMessageAttributes, values, tag.empty)) return false;
    if (!ParseNumber(values[kNs].begin, values[kNs].end, tag.nameSpace) ||
        !ParseNumber(values[kTy].begin, values[kTy].end, tag.type) ||
        !ParseNumber(values[kTag].begin, values[kTag].end, tag.tagId)) {
      return Fail("message numbers");
    }
    return true;
  }

  // The start tag of a field of |kind|, after its name, into |field|; the
  // value as written into |value|.
  bool FieldStart(char kind, FieldTag& tag) {
    Cursor at{p_, end_};
    if (at.Take(" c=\"") && at.Key(tag.classKey, classKeyText_, classKey_) && at.Take(" k=\"") &&
        at.Number(tag.fieldKey) && at.Take(" f=\"") && at.Number(tag.fieldNo) && at.Take(" s=\"") &&
        at.Number(tag.slot) && (kind == 'o' || (at.Take(" v=\"") && at.Text(tag.value))) &&
        at.TagEnd(tag.empty)) {
      p_ = at.p;
      return true;
    }
    Span values[kAttributeCount] = {};
    if (!Attributes(kind == 'o' ? kObjectAttributes : kValueAttributes, values, tag.empty)) {
      return false;
    }
    if (!ParseNumber(values[kC].begin, values[kC].end, tag.classKey) ||
        !ParseNumber(values[kK].begin, values[kK].end, tag.fieldKey) ||
        !ParseNumber(values[kF].begin, values[kF].end, tag.fieldNo) ||
        !ParseNumber(values[kS].begin, values[kS].end, tag.slot)) {
      return Fail("field numbers");
    }
    tag.value = values[kV];
    return true;
  }

  // Reads the attributes up to the element's '>' or "/>", which must be
  // exactly those in |wanted|, each once.
  bool Attributes(unsigned wanted, Span (&values)[kAttributeCount], bool& empty) {
    unsigned seen = 0;
    for (;;) {
      const char* before = p_;
      SkipSpace();
      if (p_ == end_) return Fail("document ends inside a tag");
      if (*p_ == '>') {
        empty = false;
        ++p_;
        break;
      }
      if (*p_ == '/') {
        if (!Take("/>")) return Fail("'/' without '>'");
        empty = true;
        break;
      }
      if (p_ == before) return Fail("attributes must be separated by white space");
      const char* name = p_;
      while (p_ < end_ && !EndsName(*p_)) ++p_;
      const int index = AttributeOf(name, static_cast<size_t>(p_ - name));
      if (index < 0 || (wanted & (1u << index)) == 0 || (seen & (1u << index)) != 0) {
        return Fail("unknown or repeated attribute");
      }
      seen |= 1u << index;
      SkipSpace();
      if (p_ == end_ || *p_ != '=') return Fail("attribute without a value");
      ++p_;
      SkipSpace();
      if (p_ == end_ || (*p_ != '"' && *p_ != '\'')) return Fail("attribute value not quoted");
      const char quote = *p_++;
      const char* close = static_cast<const char*>(std::memchr(p_, quote, Left()));
      if (close == nullptr) return Fail("attribute value not closed");
      values[index] = Span{p_, close};
      p_ = close + 1;
    }
    if (seen != wanted) return Fail("missing attribute");
    return true;
  }

  // After the '>' of element |name|: white space up to its end tag.
  bool EndTag(char name) {
    if (Left() >= 4 && p_[0] == '<' && p_[1] == '/' && p_[2] == name && p_[3] == '>') {
      p_ += 4;
      return true;
    }
    SkipSpace();
    if (!Take("</")) return Fail("unexpected content");
    const char* start = p_;
    while (p_ < end_ && !EndsName(*p_)) ++p_;
    if (p_ - start != 1 || *start != name) return Fail("end tag does not match");
    SkipSpace();
    if (p_ == end_ || *p_ != '>') return Fail("end tag not closed");
    ++p_;
    return true;
  }

  // Whether the content of a message goes on with its end tag (after white
  // space).
  bool AtEndTag() {
    if (Left() >= 2 && p_[0] == '<') return p_[1] == '/';
    SkipSpace();
    return Left() >= 2 && p_[0] == '<' && p_[1] == '/';
  }

  bool Message(int depth, std::unique_ptr<RKMessageBase>& out) {
    if (depth > RKXmlCodec::kMaxDepth) return Fail("nested too deeply");
    char name = '\0';
    if (!ElementName(name) || name != 'm') return Fail("message element expected");
    MessageTag tag;
    if (!MessageStart(tag)) return false;
    // A known tag must name its own class, and known numbers their own tag.
    const RKMessageClass* byTag = RKMessageCatalog::ByTag(tag.tagId);
    if (byTag != nullptr ? byTag->nameSpace != tag.nameSpace || byTag->type != tag.type
                         : RKMessageCatalog::ByNumbers(tag.nameSpace, tag.type) != nullptr) {
      return Fail("tag id does not match the message class");
    }
    const size_t first = pending_.size();
    size_t textBytes = 0;
    if (!tag.empty) {
      while (!AtEndTag()) {
        if (pending_.size() - first >= RKXmlCodec::kMaxFields) return Fail("too many fields");
        if (!Field(depth, textBytes)) return false;
      }
      if (!EndTag('m')) return false;
    }
    auto message = std::make_unique<RKMessageBase>(tag.nameSpace, tag.type, tag.tagId);
    message->ReserveFields(pending_.size() - first);
    char* texts = textBytes > 0 ? message->DecodedTextRoom(textBytes) : nullptr;
    if (textBytes > 0 && texts == nullptr) return Fail("texts too large");
    size_t offset = 0;
    for (size_t i = first; i < pending_.size(); ++i) {
      Pending& field = pending_[i];
      bool added = false;
      switch (field.kind) {
        case RKMessageBase::kNumber:
          added = message->AddDecodedNumber(field.fieldNo, field.slot, field.classKey,
                                            field.fieldKey, field.number);
          break;
        case RKMessageBase::kText:
          if (field.escaped) {
            Unescape(field.text.begin, field.text.end, texts + offset);
          } else if (field.length > 0) {
            std::memcpy(texts + offset, field.text.begin, field.length);
          }
          added = message->AddDecodedText(field.fieldNo, field.slot, field.classKey, field.fieldKey,
                                          offset, field.length);
          offset += field.length;
          break;
        case RKMessageBase::kObject:
          // The message owns the object from here on, added or not.
          field.kind = RKMessageBase::kNumber;
          added = message->AddDecodedObject(field.fieldNo, field.slot, field.classKey,
                                            field.fieldKey, field.object);
          break;
      }
      if (!added) return Fail("repeated field");
    }
    pending_.PopTo(first, false);
    out = std::move(message);
    return true;
  }

  // Reads one field element into the pending fields, adding the bytes of a
  // text to |textBytes|.
  bool Field(int depth, size_t& textBytes) {
    char kind = '\0';
    if (!ElementName(kind)) return Fail("unexpected content");
    if (kind != 'n' && kind != 't' && kind != 'o') return Fail("unknown field element");
    FieldTag tag;
    tag.value = Span{nullptr, nullptr};
    if (!FieldStart(kind, tag)) return false;
    RKMessageBase* object = nullptr;
    if (kind == 'o') {
      if (tag.empty) return Fail("object field must hold one message");
      SkipSpace();
      if (Left() < 2 || p_[0] != '<' || p_[1] == '/') {
        return Fail("object field must hold one message");
      }
      std::unique_ptr<RKMessageBase> inner;
      if (!Message(depth + 1, inner)) return false;
      object = inner.release();
    } else if (!tag.empty && !EndTag(kind)) {
      return false;
    }
    Pending& field = pending_.Add();  // owns |object| from here on
    field.classKey = tag.classKey;
    field.fieldKey = tag.fieldKey;
    field.fieldNo = tag.fieldNo;
    field.slot = tag.slot;
    field.length = 0;
    if (kind == 'o') {
      field.kind = RKMessageBase::kObject;
      field.object = object;
      return EndTag('o');
    }
    const Span& value = tag.value;
    if (kind == 'n') {
      field.kind = RKMessageBase::kNumber;
      if (!ParseNumber(value.begin, value.end, field.number)) return Fail("number value");
      return true;
    }
    field.kind = RKMessageBase::kText;
    field.text = value;
    const size_t written = static_cast<size_t>(value.end - value.begin);
    field.escaped = std::memchr(value.begin, '%', written) != nullptr;
    field.length = written;
    if (field.escaped && !UnescapedLength(value.begin, value.end, field.length)) {
      return Fail("text escape");
    }
    textBytes += field.length;
    return true;
  }

  const char* p_;
  const char* end_;
  const char* error_ = "";
  Span classKeyText_{nullptr, nullptr};  // of the last class key read, for Cursor::Key
  unsigned long classKey_ = 0;
  PendingStack pending_;
};

CUxError DecodeDocument(const char* data, size_t size, std::unique_ptr<RKMessageBase>& message) {
  message.reset();
  if (size > RKXmlCodec::kMaxDocumentBytes) {
    return FXErrorUtil::ErrorErrNo(FX_CODE_LOCATION, EMSGSIZE, "message of %zu bytes is too large",
                                   size);
  }
  if (size == 0 || std::memchr(data, '\0', size) != nullptr) return Bad("empty or binary");
  Reader reader(data, data + size);
  return reader.Document(message);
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
  return DecodeDocument(xml.data(), xml.size(), message);
}

CUxError RKXmlCodec::DecodeInPlace(std::string& buffer, std::unique_ptr<RKMessageBase>& message) {
  return DecodeDocument(buffer.data(), buffer.size(), message);
}
