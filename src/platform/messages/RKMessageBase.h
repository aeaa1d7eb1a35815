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

  // For the wire codec.
  size_t FieldCount() const { return fields_.size(); }
  void ReserveFields(size_t fields, size_t textBytes);
  FieldInfo Field(size_t index) const;
  // Adds a decoded text field; false when the keys are taken already.
  bool AddDecodedText(short fieldNo, short slot, unsigned long classKey, unsigned int fieldKey,
                      std::string_view text);
  bool AddDecodedNumber(short fieldNo, short slot, unsigned long classKey, unsigned int fieldKey,
                        long long value);
  // Takes ownership of |object| (allocated with new).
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

#endif  // TQPLATFORM_RKMESSAGEBASE_H
