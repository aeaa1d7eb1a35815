// RKMessageBase: an XML message of the platform's message layer.
//
// A message is of one class, given by a namespace and a type number; its
// tag id (getTagID) comes from the class table. It holds typed fields - a
// 64-bit number, a text or a sub-object - each addressed by the class key of
// the class that declares it and a field key, and each keeping the field
// number and slot it was set with. Message classes add no data, so a message
// of any class is handled, copied and deleted as an RKMessageBase.
//
// Copies are deep: sub-objects are copied and freed with their message. A
// number never set reads 0, a text never set reads empty. Texts are byte
// strings: any byte, NUL included, is kept. A message is not thread-safe.
#ifndef TQPLATFORM_RKMESSAGEBASE_H
#define TQPLATFORM_RKMESSAGEBASE_H

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/TqExport.h"

class TQ_EXPORT RKMessageBase {
 public:
  enum FieldKind : uint8_t { kNumber = 1, kText = 2, kObject = 3 };

  // One field as the wire codec sees it.
  struct FieldInfo {
    unsigned long classKey;
    unsigned int fieldKey;
    short fieldNo;
    short slot;
    FieldKind kind;
    long long number;             // kNumber
    std::string_view text;        // kText: valid until the message changes
    const RKMessageBase* object;  // kObject: never null
  };

  RKMessageBase(int nameSpace, int type);
  // A message of the class with |tagId| as it arrived from a peer; the
  // numbers need not be in the class table.
  RKMessageBase(int nameSpace, int type, unsigned long tagId);
  RKMessageBase(const RKMessageBase& other);
  RKMessageBase(RKMessageBase&& other) noexcept;
  RKMessageBase& operator=(const RKMessageBase& other);
  RKMessageBase& operator=(RKMessageBase&& other) noexcept;
  virtual ~RKMessageBase();

  // Setters return 1; the value replaces one set before under the same keys.
  int setint64(short fieldNo, short slot, long long value, unsigned long classKey,
               unsigned int fieldKey);
  int setstring(short fieldNo, short slot, const std::string& text, unsigned long classKey,
                unsigned int fieldKey);
  long long getint64(short slot, unsigned long classKey, unsigned int fieldKey) const;
  std::string getstring(short fieldNo, short slot, unsigned long classKey,
                        unsigned int fieldKey) const;

  // The member sub-object's pointer, never null. When the member is absent
  // (or holds no sub-object) an empty sub-object of (subNameSpace, subType)
  // is made and kept by this message, whether |fill| asks to fill or to
  // read. The reference stays valid until the next change of this message's
  // fields; the sub-object itself lives as long as the message.
  RKMessageBase*& getObjectAccessor(bool create, bool fill, short fieldNo, short slot,
                                    unsigned long classKey, unsigned int fieldKey, int subNameSpace,
                                    int subType);
  // Copies the RKMessageBase at |object| into the member. Returns 1, or 0
  // for a null object.
  int setObjectAccessor(const void* object, short fieldNo, short slot, unsigned long classKey,
                        unsigned int fieldKey);

  unsigned long getTagID() const { return tagId_; }
  // "VirtualServer::VSCleanupRegisterProcess", or the numbers of a class the
  // table does not know.
  std::string getTagName() const;
  int getNamespace() const { return nameSpace_; }
  int getType() const { return type_; }

  // For the wire codec. The decoder adds each field as it reads it; an add
  // returns false when a field of the same keys is there already. A text
  // is added before its bytes are in the message: the decoder notes where
  // they are (|source| and |note|, numbers of its own) and, once the whole
  // message is read, FillDecodedTexts takes room for all |bytes| text bytes
  // at once and calls |fill(source, note, to, room)| for each text in
  // order, which writes the text at |to|, at most |room| bytes, and returns
  // its length (more than |room| when it cannot). The message must not be
  // used before that.
  size_t FieldCount() const { return fields_.size(); }
  inline FieldInfo Field(size_t index) const;
  inline bool AddDecodedNumber(short fieldNo, short slot, unsigned long classKey,
                               unsigned int fieldKey, long long value);
  inline bool AddDecodedText(short fieldNo, short slot, unsigned long classKey,
                             unsigned int fieldKey, uint32_t source, uint32_t note);
  // Takes ownership of |object| (allocated with new), also when it fails.
  inline bool AddDecodedObject(short fieldNo, short slot, unsigned long classKey,
                               unsigned int fieldKey, RKMessageBase* object);
  // False when |bytes| is too large or the texts did not fill it exactly.
  template <typename Fill>
  bool FillDecodedTexts(size_t bytes, Fill fill);

 private:
  // 32 bytes: the texts of all fields live in one pooled buffer.
  struct Slot {
    unsigned long classKey;
    unsigned int fieldKey;
    short fieldNo;
    short slot;
    FieldKind kind;
    union {
      long long number;
      RKMessageBase* object;
      struct {
        uint32_t offset;
        uint32_t length;
      } text;
    };
  };

  // The fields, in the order they were set: up to kInline of them inside
  // the message itself (the protocol's messages have five at most), more
  // in one array on the heap, so that most messages cost no allocation for
  // their fields. Slots are plain data; a sub-object belongs to the message,
  // not to this array.
  class Slots {
   public:
    static constexpr uint32_t kInline = 5;
    Slots() noexcept : data_(inline_) {}
    ~Slots() { Free(); }
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;
    Slots(Slots&& other) noexcept : data_(inline_) { Take(other); }
    Slots& operator=(Slots&& other) noexcept {
      if (this != &other) {
        Free();
        data_ = inline_;
        capacity_ = kInline;
        Take(other);
      }
      return *this;
    }
    Slot* begin() { return data_; }
    Slot* end() { return data_ + size_; }
    const Slot* begin() const { return data_; }
    const Slot* end() const { return data_ + size_; }
    size_t size() const { return size_; }
    Slot& operator[](size_t index) { return data_[index]; }
    const Slot& operator[](size_t index) const { return data_[index]; }
    void clear() { size_ = 0; }
    void reserve(size_t count) {
      if (count > capacity_) Grow(count);
    }
    // A new slot at the end, for the caller to fill (not zeroed: stores
    // of a whole slot that later loads of its members overlap stall on
    // store forwarding).
    Slot& emplace_back() {
      if (size_ == capacity_) Grow(static_cast<size_t>(capacity_) * 2);
      return data_[size_++];
    }

   private:
    void Take(Slots& other) noexcept {
      if (other.data_ == other.inline_) {
        std::copy(other.inline_, other.inline_ + other.size_, inline_);
      } else {
        data_ = other.data_;
        capacity_ = other.capacity_;
        other.data_ = other.inline_;
        other.capacity_ = kInline;
      }
      size_ = other.size_;
      other.size_ = 0;
    }
    void Free() {
      if (data_ != inline_) delete[] data_;
    }
    void Grow(size_t count) {
      Slot* bigger = new Slot[count];
      std::copy(data_, data_ + size_, bigger);
      Free();
      data_ = bigger;
      capacity_ = static_cast<uint32_t>(count);
    }

    Slot* data_;
    uint32_t size_ = 0;
    uint32_t capacity_ = kInline;
    Slot inline_[kInline];
  };

  Slot* Find(unsigned long classKey, unsigned int fieldKey);
  // Appends a slot for keys not in use yet; null when they are.
  inline Slot* AddFresh(short fieldNo, short slot, unsigned long classKey, unsigned int fieldKey,
                        FieldKind kind);
  const Slot* Find(unsigned long classKey, unsigned int fieldKey) const;
  Slot& Place(short fieldNo, short slot, unsigned long classKey, unsigned int fieldKey);
  void SetText(Slot& slot, std::string_view text);
  void ReleaseObject(Slot& slot);
  void CopyFrom(const RKMessageBase& other);
  void Clear();

  int nameSpace_;
  int type_;
  unsigned long tagId_;
  Slots fields_;
  std::string texts_;     // bytes of every text field
  uint32_t garbage_ = 0;  // bytes of |texts_| no field uses any more
};

// Inline: the codec calls these for every field.
RKMessageBase::Slot* RKMessageBase::AddFresh(short fieldNo, short slotNo, unsigned long classKey,
                                             unsigned int fieldKey, FieldKind kind) {
  for (const Slot& slot : fields_) {
    if (slot.fieldKey == fieldKey && slot.classKey == classKey) return nullptr;
  }
  // Filled in place: a copy of a struct just written member by member
  // stalls on store forwarding.
  Slot& fresh = fields_.emplace_back();
  fresh.classKey = classKey;
  fresh.fieldKey = fieldKey;
  fresh.fieldNo = fieldNo;
  fresh.slot = slotNo;
  fresh.kind = kind;
  return &fresh;
}

bool RKMessageBase::AddDecodedNumber(short fieldNo, short slotNo, unsigned long classKey,
                                     unsigned int fieldKey, long long value) {
  Slot* slot = AddFresh(fieldNo, slotNo, classKey, fieldKey, kNumber);
  if (slot == nullptr) return false;
  slot->number = value;
  return true;
}

bool RKMessageBase::AddDecodedText(short fieldNo, short slotNo, unsigned long classKey,
                                   unsigned int fieldKey, uint32_t source, uint32_t note) {
  Slot* slot = AddFresh(fieldNo, slotNo, classKey, fieldKey, kText);
  if (slot == nullptr) return false;
  slot->text.offset = source;
  slot->text.length = note;
  return true;
}

bool RKMessageBase::AddDecodedObject(short fieldNo, short slotNo, unsigned long classKey,
                                     unsigned int fieldKey, RKMessageBase* object) {
  Slot* slot = AddFresh(fieldNo, slotNo, classKey, fieldKey, kObject);
  if (slot == nullptr) {
    delete object;
    return false;
  }
  slot->object = object;
  return true;
}

template <typename Fill>
bool RKMessageBase::FillDecodedTexts(size_t bytes, Fill fill) {
  if (!texts_.empty() || bytes > std::numeric_limits<uint32_t>::max() / 2) return false;
  texts_ = std::string(bytes, '\0');
  uint32_t offset = 0;
  for (Slot& slot : fields_) {
    if (slot.kind != kText) continue;
    const size_t length =
        fill(slot.text.offset, slot.text.length, &texts_[0] + offset, bytes - offset);
    if (length > bytes - offset) return false;
    slot.text.offset = offset;
    slot.text.length = static_cast<uint32_t>(length);
    offset += static_cast<uint32_t>(length);
  }
  return offset == bytes;
}

RKMessageBase::FieldInfo RKMessageBase::Field(size_t index) const {
  const Slot& slot = fields_[index];
  FieldInfo info{slot.classKey, slot.fieldKey, slot.fieldNo, slot.slot, slot.kind, 0, {}, nullptr};
  switch (slot.kind) {
    case kNumber:
      info.number = slot.number;
      break;
    case kText:
      info.text = std::string_view(texts_.data() + slot.text.offset, slot.text.length);
      break;
    case kObject:
      info.object = slot.object;
      break;
  }
  return info;
}

#endif  // TQPLATFORM_RKMESSAGEBASE_H
