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

#include <cstdint>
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

  // For the wire codec. The decoder builds a message once: it reserves
  // room for all fields, takes the room for all text bytes at once and fills
  // it, then adds each field; an add returns false when a field of the same
  // keys is there already.
  size_t FieldCount() const { return fields_.size(); }
  inline FieldInfo Field(size_t index) const;
  void ReserveFields(size_t fields);
  // Room for |bytes| bytes of text, to be filled at once by the caller; it
  // stays valid until the next change of this message. Null when the
  // message holds texts already or |bytes| is too large.
  char* DecodedTextRoom(size_t bytes);
  // A text field of bytes [offset, offset + length) of that room.
  inline bool AddDecodedText(short fieldNo, short slot, unsigned long classKey,
                             unsigned int fieldKey, size_t offset, size_t length);
  inline bool AddDecodedNumber(short fieldNo, short slot, unsigned long classKey,
                               unsigned int fieldKey, long long value);
  // Takes ownership of |object| (allocated with new), also when it fails.
  bool AddDecodedObject(short fieldNo, short slot, unsigned long classKey, unsigned int fieldKey,
                        RKMessageBase* object);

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
  std::vector<Slot> fields_;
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

bool RKMessageBase::AddDecodedText(short fieldNo, short slotNo, unsigned long classKey,
                                   unsigned int fieldKey, size_t offset, size_t length) {
  if (offset > texts_.size() || length > texts_.size() - offset) return false;
  Slot* slot = AddFresh(fieldNo, slotNo, classKey, fieldKey, kText);
  if (slot == nullptr) return false;
  slot->text.offset = static_cast<uint32_t>(offset);
  slot->text.length = static_cast<uint32_t>(length);
  return true;
}

bool RKMessageBase::AddDecodedNumber(short fieldNo, short slotNo, unsigned long classKey,
                                     unsigned int fieldKey, long long value) {
  Slot* slot = AddFresh(fieldNo, slotNo, classKey, fieldKey, kNumber);
  if (slot == nullptr) return false;
  slot->number = value;
  return true;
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
