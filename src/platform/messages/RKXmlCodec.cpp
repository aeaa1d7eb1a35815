// The XML codec. Both directions work on flat memory: the encoder writes
// through a pointer into room reserved once for the whole document, and the
// decoder reads the document where it lies and adds each field to its
// message as it goes; a message's texts are copied into it in one piece
// once the message is read. The decoder's fast path takes the exact bytes
// the encoder writes (fixed attribute order, numbers parsed as they are
// scanned); a general reader of the same grammar takes any other spelling.
// bench/SessionBench.cpp says what this costs and why.
#include "platform/messages/RKXmlCodec.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>
#include <vector>

#include "platform/messages/RKMessageCatalog.h"

namespace {

// For the few small steps of the fast paths, which must not cost a call.
#define TQ_INLINE inline __attribute__((always_inline))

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
TQ_INLINE char* WriteUnsigned(char* at, uint64_t v) {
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
    const uint32_t high = static_cast<uint32_t>(v / 100000000);
    const int count = DigitCount(high);
    const uint64_t first = EightDigitText(high) >> (8 * (8 - count));
    const uint64_t second = EightDigitText(static_cast<uint32_t>(v % 100000000));
    std::memcpy(at, &first, 8);
    std::memcpy(at + count, &second, 8);
    return at + count + 8;
  }
  return std::to_chars(at, at + 20, v).ptr;
}

template <typename T>
TQ_INLINE char* WriteNumber(char* at, T value) {
  using Unsigned = std::make_unsigned_t<T>;
  Unsigned magnitude = static_cast<Unsigned>(value);
  if constexpr (std::is_signed<T>::value) {
    if (value < 0) {
      *at++ = '-';
      magnitude = static_cast<Unsigned>(Unsigned(0) - magnitude);
    }
  }
  return WriteUnsigned(at, magnitude);
}

// Writes the literal |text| (a string constant).
template <size_t N>
TQ_INLINE char* WriteText(char* at, const char (&text)[N]) {
  std::memcpy(at, text, N - 1);
  return at + N - 1;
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

inline char* WriteByte(char* at, unsigned char byte) {
  if (!NeedsEscape(byte)) {
    *at = static_cast<char>(byte);
    return at + 1;
  }
  at[0] = '%';
  at[1] = kHex[byte >> 4];
  at[2] = kHex[byte & 15];
  return at + 3;
}

// A text with its escapes; eight bytes without anything to escape are
// copied at once.
char* WriteEscaped(char* at, std::string_view text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* end = p + text.size();
  const bool* escape = kEscape.escape;
  while (end - p >= 8) {
    if (!(escape[p[0]] | escape[p[1]] | escape[p[2]] | escape[p[3]] | escape[p[4]] | escape[p[5]] |
          escape[p[6]] | escape[p[7]])) {
      std::memcpy(at, p, 8);
      at += 8;
      p += 8;
      continue;
    }
    for (const unsigned char* stop = p + 8; p < stop; ++p) at = WriteByte(at, *p);
  }
  for (; p < end; ++p) at = WriteByte(at, *p);
  return at;
}

// Writes |message| at |at| and returns the end. The decimal text of the
// class key its fields share (their class's tag, as a rule) is made once
// and copied after.
char* EncodeMessage(const RKMessageBase& message, char* at) {
  at = WriteText(at, "<m ns=\"");
  at = WriteNumber(at, message.getNamespace());
  at = WriteText(at, "\" ty=\"");
  at = WriteNumber(at, message.getType());
  at = WriteText(at, "\" tag=\"");
  at = WriteNumber(at, message.getTagID());
  const size_t count = message.FieldCount();
  if (count == 0) return WriteText(at, "\"/>");
  at = WriteText(at, "\">");
  unsigned long classKey = 0;
  char classKeyText[20 + kNumberSpill];
  size_t classKeyLength = 0;
  for (size_t i = 0; i < count; ++i) {
    const RKMessageBase::FieldInfo field = message.Field(i);
    const char kind = field.kind == RKMessageBase::kNumber ? 'n'
                      : field.kind == RKMessageBase::kText ? 't'
                                                           : 'o';
    at[0] = '<';
    at[1] = kind;
    at = WriteText(at + 2, " c=\"");
    if (classKeyLength == 0 || field.classKey != classKey) {
      classKey = field.classKey;
      classKeyLength = static_cast<size_t>(WriteUnsigned(classKeyText, classKey) - classKeyText);
    }
    std::memcpy(at, classKeyText, sizeof classKeyText);  // the room allows for the spill
    at += classKeyLength;
    at = WriteText(at, "\" k=\"");
    at = WriteNumber(at, field.fieldKey);
    at = WriteText(at, "\" f=\"");
    at = WriteNumber(at, field.fieldNo);
    at = WriteText(at, "\" s=\"");
    at = WriteNumber(at, field.slot);
    switch (field.kind) {
      case RKMessageBase::kNumber:
        at = WriteText(at, "\" v=\"");
        at = WriteNumber(at, field.number);
        at = WriteText(at, "\"/>");
        break;
      case RKMessageBase::kText:
        at = WriteText(at, "\" v=\"");
        at = WriteEscaped(at, field.text);
        at = WriteText(at, "\"/>");
        break;
      case RKMessageBase::kObject:
        at = WriteText(at, "\">");
        at = EncodeMessage(*field.object, at);
        at = WriteText(at, "</o>");
        break;
    }
  }
  return WriteText(at, "</m>");
}

void EncodeMessage(const RKMessageBase& message, std::string& out) {
  const size_t start = out.size();
  out.resize(start + UpperBound(message));
  char* end = EncodeMessage(message, &out[start]);
  out.resize(static_cast<size_t>(end - out.data()));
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
TQ_INLINE int EightDigits(const char* p, uint64_t& value) {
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
TQ_INLINE const char* ReadNumber(const char* p, const char* end, T& value) {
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

// Writes the |length| bytes that the text at |text| reads as, once its
// escapes (which UnescapedLength checked) are read, to |out|.
void Unescape(const char* text, size_t length, char* out) {
  const char* p = text;
  for (size_t left = length; left > 0;) {
    // Up to the next escape, bytes stand for themselves.
    const char* percent = static_cast<const char*>(std::memchr(p, '%', left));
    const size_t run = percent != nullptr ? static_cast<size_t>(percent - p) : left;
    std::memcpy(out, p, run);
    out += run;
    left -= run;
    if (percent == nullptr) break;
    *out++ = static_cast<char>(HexValue(percent[1]) * 16 + HexValue(percent[2]));
    --left;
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
  Span value;    // v, as written
  bool escaped;  // v holds a '%'
  bool empty;    // ended by "/>"
};

inline uint64_t Load8(const char* p) {
  uint64_t bytes;
  std::memcpy(&bytes, p, 8);
  return bytes;
}

inline uint32_t Load4(const char* p) {
  uint32_t bytes;
  std::memcpy(&bytes, p, 4);
  return bytes;
}

// Whether the bytes at |p| are |text| (a string constant). Compared in
// words, two of them overlapping when the length is not a word's: the
// compiler makes a call of memcmp for most lengths.
template <size_t N>
TQ_INLINE bool Equal(const char* p, const char (&text)[N]) {
  constexpr size_t kLength = N - 1;
  static_assert(kLength >= 1 && kLength <= 16, "short constants only");
  if constexpr (kLength < 4) {
    for (size_t i = 0; i < kLength; ++i) {
      if (p[i] != text[i]) return false;
    }
    return true;
  } else if constexpr (kLength <= 8) {
    return Load4(p) == Load4(text) && Load4(p + kLength - 4) == Load4(text + kLength - 4);
  } else {
    return Load8(p) == Load8(text) && Load8(p + kLength - 8) == Load8(text + kLength - 8);
  }
}

// Whether the |length| bytes at |a| and |b| are the same.
inline bool SameBytes(const char* a, const char* b, size_t length) {
  if (length >= 8 && length <= 16) {
    return Load8(a) == Load8(b) && Load8(a + length - 8) == Load8(b + length - 8);
  }
  return std::memcmp(a, b, length) == 0;
}

// The fast path's view of the document: a position and the end, kept in
// registers while a start tag is read. Every step checks the bytes it needs
// and moves on only when they are what the encoder writes.
struct Cursor {
  const char* p;
  const char* end;

  template <size_t N>
  TQ_INLINE bool Take(const char (&text)[N]) {
    if (static_cast<size_t>(end - p) < N - 1 || !Equal(p, text)) return false;
    p += N - 1;
    return true;
  }
  // A number and what follows it, |next|, which begins with its closing
  // '"'.
  template <typename T, size_t N>
  TQ_INLINE bool Number(T& value, const char (&next)[N]) {
    // One digit, as field numbers, slots and many values are.
    if (static_cast<size_t>(end - p) >= N && static_cast<unsigned char>(p[0] - '0') <= 9 &&
        Equal(p + 1, next)) {
      value = static_cast<T>(p[0] - '0');
      p += N;
      return true;
    }
    const char* after = ReadNumber(p, end, value);
    if (after == nullptr || static_cast<size_t>(end - after) < N - 1 || !Equal(after, next)) {
      return false;
    }
    p = after + N - 1;
    return true;
  }
  // A class key and its closing '"'. The fields of a message mostly carry
  // the same class key, so the text of the last one read (|known|, with
  // its value) is compared first; a new one becomes the known one.
  template <size_t N>
  TQ_INLINE bool Key(unsigned long& value, Span& known, unsigned long& knownValue,
                     const char (&next)[N]) {
    const size_t length = static_cast<size_t>(known.end - known.begin);
    if (length > 0 && static_cast<size_t>(end - p) >= length + N - 1 && Equal(p + length, next) &&
        SameBytes(p, known.begin, length)) {
      value = knownValue;
      p += length + N - 1;
      return true;
    }
    const char* start = p;
    if (!Number(value, next)) return false;
    known = Span{start, p - (N - 1)};
    knownValue = value;
    return true;
  }
  // A text up to its closing '"', and whether it holds a '%', looked at
  // sixteen bytes at a time.
  TQ_INLINE bool Text(Span& value, bool& escaped) {
    const char* at = p;
    escaped = false;
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i percent = _mm_set1_epi8('%');
    for (; end - at >= 16; at += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const unsigned quotes =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, quote)));
      const unsigned percents =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, percent)));
      if ((quotes | percents) == 0) continue;
      if (quotes == 0) {
        escaped = true;
        continue;
      }
      const unsigned before = (quotes & (0u - quotes)) - 1;  // bits below the first quote
      escaped = escaped || (percents & before) != 0;
      at += __builtin_ctz(quotes);
      value = Span{p, at};
      p = at + 1;
      return true;
    }
#endif
    for (; at < end; ++at) {
      if (*at == '"') {
        value = Span{p, at};
        p = at + 1;
        return true;
      }
      escaped = escaped || *at == '%';
    }
    return false;
  }
  // "/>" or ">".
  TQ_INLINE bool TagEnd(bool& empty) {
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
  Reader(const char* begin, const char* end) : begin_(begin), p_(begin), end_(end) {}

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
    if (Left() < 3 || p_[0] != '<' || EndsName(p_[1]) || (p_[2] != ' ' && !EndsName(p_[2]))) {
      return false;
    }
    name = p_[1];
    p_ += 2;
    return true;
  }

  // The start tag of a message, after its name.
  bool MessageStart(MessageTag& tag) {
    Cursor at{p_, end_};
    if (at.Take(" ns=\"") && at.Number(tag.nameSpace, "\" ty=\"") &&
        at.Number(tag.type, "\" tag=\"") && at.Number(tag.tagId, "\"") && at.TagEnd(tag.empty)) {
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
    if (at.Take(" c=\"") && at.Key(tag.classKey, classKeyText_, classKey_, "\" k=\"") &&
        at.Number(tag.fieldKey, "\" f=\"") && at.Number(tag.fieldNo, "\" s=\"") &&
        (kind == 'o' ? at.Number(tag.slot, "\"")
                     : at.Number(tag.slot, "\" v=\"") && at.Text(tag.value, tag.escaped)) &&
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
    tag.escaped = tag.value.begin != nullptr &&
                  std::memchr(tag.value.begin, '%', tag.value.end - tag.value.begin) != nullptr;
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
    auto message = std::make_unique<RKMessageBase>(tag.nameSpace, tag.type, tag.tagId);
    size_t textBytes = 0;
    bool texts = false;
    if (!tag.empty) {
      while (!AtEndTag()) {
        if (message->FieldCount() >= RKXmlCodec::kMaxFields) return Fail("too many fields");
        if (!Field(depth, *message, textBytes, texts)) return false;
      }
      if (!EndTag('m')) return false;
    }
    // The texts' bytes, now that it is known how many there are: each text
    // noted where it begins in the document and its length once read, the
    // top bit set when it holds escapes.
    if (texts && !message->FillDecodedTexts(
                     textBytes, [this](uint32_t source, uint32_t note, char* to, size_t room) {
                       const size_t length = note & ~kEscapedText;
                       if (length > room) return room + 1;
                       if ((note & kEscapedText) != 0) {
                         Unescape(begin_ + source, length, to);
                       } else {
                         std::memcpy(to, begin_ + source, length);
                       }
                       return length;
                     })) {
      return Fail("texts too large");
    }
    out = std::move(message);
    return true;
  }

  // Reads one field element into |message|, adding the bytes of a text to
  // |textBytes| (and noting in |texts| that there is one).
  bool Field(int depth, RKMessageBase& message, size_t& textBytes, bool& texts) {
    char kind = '\0';
    if (!ElementName(kind)) return Fail("unexpected content");
    if (kind != 'n' && kind != 't' && kind != 'o') return Fail("unknown field element");
    FieldTag tag;
    tag.value = Span{nullptr, nullptr};
    tag.escaped = false;
    if (!FieldStart(kind, tag)) return false;
    if (kind == 'o') {
      if (tag.empty) return Fail("object field must hold one message");
      SkipSpace();
      if (Left() < 2 || p_[0] != '<' || p_[1] == '/') {
        return Fail("object field must hold one message");
      }
      std::unique_ptr<RKMessageBase> object;
      if (!Message(depth + 1, object)) return false;
      if (!message.AddDecodedObject(tag.fieldNo, tag.slot, tag.classKey, tag.fieldKey,
                                    object.release())) {
        return Fail("repeated field");
      }
      return EndTag('o');
    }
    if (!tag.empty && !EndTag(kind)) return false;
    const Span& value = tag.value;
    if (kind == 'n') {
      long long number = 0;
      if (!ParseNumber(value.begin, value.end, number)) return Fail("number value");
      return message.AddDecodedNumber(tag.fieldNo, tag.slot, tag.classKey, tag.fieldKey, number) ||
             Fail("repeated field");
    }
    size_t length = static_cast<size_t>(value.end - value.begin);
    if (tag.escaped && !UnescapedLength(value.begin, value.end, length)) {
      return Fail("text escape");
    }
    // The document is at most kMaxDocumentBytes, so both fit in 31 bits.
    const uint32_t note = static_cast<uint32_t>(length) | (tag.escaped ? kEscapedText : 0);
    if (!message.AddDecodedText(tag.fieldNo, tag.slot, tag.classKey, tag.fieldKey,
                                static_cast<uint32_t>(value.begin - begin_), note)) {
      return Fail("repeated field");
    }
    textBytes += length;
    texts = true;
    return true;
  }

  static constexpr uint32_t kEscapedText = 0x80000000u;
  static_assert(RKXmlCodec::kMaxDocumentBytes < kEscapedText, "offsets and lengths in 31 bits");

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* error_ = "";
  Span classKeyText_{nullptr, nullptr};  // of the last class key read, for Cursor::Key
  unsigned long classKey_ = 0;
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

#undef TQ_INLINE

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
