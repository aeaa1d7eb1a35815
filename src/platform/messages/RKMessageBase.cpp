/*
 * Stores a message as a list of slots, each holding a number, a piece of the shared buffer texts_,
 * or an owned pointer to a sub-message. A field is identified by class key and field key together;
 * field number and slot number are only recorded. Setters go through Place, which finds or adds
 * the slot and gives up its old value, and then store the new kind and value. Overwritten text
 * stays in texts_ and is counted in garbage_ until SetText compacts the buffer.
 */
#include "platform/messages/RKMessageBase.h"

#include <limits>
#include <memory>
#include <utility>

#include "platform/messages/RKMessageCatalog.h"

namespace {

unsigned long TagOf(int nameSpace, int type) {
  const RKMessageClass* known = RKMessageCatalog::ByNumbers(nameSpace, type);
  return known != nullptr ? known->tagId : RKMessageCatalog::DefaultTag(nameSpace, type);
}

}  // namespace

RKMessageBase::RKMessageBase(int nameSpace, int type)
    : nameSpace_(nameSpace), type_(type), tagId_(TagOf(nameSpace, type)) {}

// The tag is taken as given, without checking it against the catalog; getTagName does that
// comparison later.
RKMessageBase::RKMessageBase(int nameSpace, int type, unsigned long tagId)
    : nameSpace_(nameSpace), type_(type), tagId_(tagId) {}

RKMessageBase::RKMessageBase(const RKMessageBase& other)
    : nameSpace_(other.nameSpace_), type_(other.type_), tagId_(other.tagId_) {
  try {
    CopyFrom(other);
  } catch (...) {
    Clear();  // the destructor does not run for a half-made copy
    throw;
  }
}

RKMessageBase::RKMessageBase(RKMessageBase&& other) noexcept
    : nameSpace_(other.nameSpace_),
      type_(other.type_),
      tagId_(other.tagId_),
      fields_(std::move(other.fields_)),
      texts_(std::move(other.texts_)),
      garbage_(std::exchange(other.garbage_, 0)) {
  // The source must end up with no slots, or both messages would delete the same sub-objects.
  other.fields_.clear();
  other.texts_.clear();
}

RKMessageBase& RKMessageBase::operator=(const RKMessageBase& other) {
  if (this == &other) return *this;
  RKMessageBase copy(other);  // copy first: |other| may be one of our sub-objects
  *this = std::move(copy);
  return *this;
}

RKMessageBase& RKMessageBase::operator=(RKMessageBase&& other) noexcept {
  if (this == &other) return *this;
  Clear();
  nameSpace_ = other.nameSpace_;
  type_ = other.type_;
  tagId_ = other.tagId_;
  fields_ = std::move(other.fields_);
  texts_ = std::move(other.texts_);
  garbage_ = std::exchange(other.garbage_, 0);
  other.fields_.clear();
  other.texts_.clear();
  return *this;
}

RKMessageBase::~RKMessageBase() { Clear(); }

void RKMessageBase::Clear() {
  for (Slot& slot : fields_) {
    if (slot.kind == kObject) delete slot.object;
  }
  fields_.clear();
  texts_.clear();
  garbage_ = 0;
}

// Expects this message to be empty. If the source buffer is "aaabb" and only "bb" (offset 3,
// length 2) is in use, the copy holds "bb" at offset 0 and garbage_ stays 0.
void RKMessageBase::CopyFrom(const RKMessageBase& other) {
  // Texts are copied compacted: only the bytes fields still use.
  fields_.reserve(other.fields_.size());
  for (const Slot& source : other.fields_) {
    Slot copy = source;
    if (source.kind == kObject) {
      // Sub-messages are copied recursively, because each message deletes its own. If this throws,
      // the slots added so far are complete and Clear can free them.
      copy.object = new RKMessageBase(*source.object);
    } else if (source.kind == kText) {
      copy.text.offset = static_cast<uint32_t>(texts_.size());
      texts_.append(other.texts_, source.text.offset, source.text.length);
    }
    fields_.emplace_back() = copy;
  }
}

void RKMessageBase::ReleaseObject(Slot& slot) {
  if (slot.kind == kObject) {
    delete slot.object;
    slot.object = nullptr;
  }
}

RKMessageBase::Slot* RKMessageBase::Find(unsigned long classKey, unsigned int fieldKey) {
  for (Slot& slot : fields_) {
    if (slot.fieldKey == fieldKey && slot.classKey == classKey) return &slot;
  }
  return nullptr;
}

const RKMessageBase::Slot* RKMessageBase::Find(unsigned long classKey,
                                               unsigned int fieldKey) const {
  for (const Slot& slot : fields_) {
    if (slot.fieldKey == fieldKey && slot.classKey == classKey) return &slot;
  }
  return nullptr;
}

// Returns the slot with its old value given up but its old kind still set, so the caller must
// store a new kind and value at once. The reference points into fields_ and may not survive adding
// another field.
RKMessageBase::Slot& RKMessageBase::Place(short fieldNo, short slotNo, unsigned long classKey,
                                          unsigned int fieldKey) {
  Slot* slot = Find(classKey, fieldKey);
  if (slot == nullptr) {
    Slot fresh{};
    fresh.classKey = classKey;
    fresh.fieldKey = fieldKey;
    fresh.kind = kNumber;
    fresh.number = 0;
    slot = &fields_.emplace_back();
    *slot = fresh;
  } else {
    ReleaseObject(*slot);
    // The bytes are only counted here; their place in texts_ is reclaimed by a later SetText or
    // left out of a copy.
    if (slot->kind == kText) garbage_ += slot->text.length;
  }
  slot->fieldNo = fieldNo;
  slot->slot = slotNo;
  return *slot;
}

void RKMessageBase::SetText(Slot& slot, std::string_view text) {
  // Rewriting texts leaves unused bytes behind; compact once they outweigh
  // the live ones.
  if (garbage_ > 64 && garbage_ > texts_.size() / 2) {
    std::string compacted;
    compacted.reserve(texts_.size() - garbage_ + text.size());
    for (Slot& other : fields_) {
      // The slot being written may still be marked as text, but Place has already counted its old
      // bytes as unused, so they are not carried over.
      if (other.kind != kText || &other == &slot) continue;
      const uint32_t offset = static_cast<uint32_t>(compacted.size());
      compacted.append(texts_, other.text.offset, other.text.length);
      other.text.offset = offset;
    }
    texts_ = std::move(compacted);
    garbage_ = 0;
  }
  slot.kind = kText;
  slot.text.offset = static_cast<uint32_t>(texts_.size());
  slot.text.length = static_cast<uint32_t>(text.size());
  texts_.append(text.data(), text.size());
}

int RKMessageBase::setint64(short fieldNo, short slotNo, long long value, unsigned long classKey,
                            unsigned int fieldKey) {
  Slot& slot = Place(fieldNo, slotNo, classKey, fieldKey);
  slot.kind = kNumber;
  slot.number = value;
  return 1;
}

int RKMessageBase::setstring(short fieldNo, short slotNo, const std::string& text,
                             unsigned long classKey, unsigned int fieldKey) {
  // Refused before Place runs, so a text that is too long leaves the field's old value intact.
  if (text.size() > std::numeric_limits<uint32_t>::max() / 2) return 0;
  SetText(Place(fieldNo, slotNo, classKey, fieldKey), text);
  return 1;
}

long long RKMessageBase::getint64(short, unsigned long classKey, unsigned int fieldKey) const {
  const Slot* slot = Find(classKey, fieldKey);
  // An absent field and one of another kind both read as 0, just like a stored zero.
  return slot != nullptr && slot->kind == kNumber ? slot->number : 0;
}

std::string RKMessageBase::getstring(short, short, unsigned long classKey,
                                     unsigned int fieldKey) const {
  const Slot* slot = Find(classKey, fieldKey);
  if (slot == nullptr || slot->kind != kText) return std::string();
  return texts_.substr(slot->text.offset, slot->text.length);
}

// Creates the sub-message whatever the two flags say, and replaces a number or text stored under
// the same keys. The message keeps ownership of the object, and the returned reference is to the
// pointer inside the slot.
RKMessageBase*& RKMessageBase::getObjectAccessor(bool, bool, short fieldNo, short slotNo,
                                                 unsigned long classKey, unsigned int fieldKey,
                                                 int subNameSpace, int subType) {
  Slot* slot = Find(classKey, fieldKey);
  if (slot == nullptr || slot->kind != kObject) {
    // Made before Place, so a failure here leaves the field as it was.
    auto made = std::make_unique<RKMessageBase>(subNameSpace, subType);
    slot = &Place(fieldNo, slotNo, classKey, fieldKey);
    slot->kind = kObject;
    slot->object = made.release();
  }
  return slot->object;
}

int RKMessageBase::setObjectAccessor(const void* object, short fieldNo, short slotNo,
                                     unsigned long classKey, unsigned int fieldKey) {
  if (object == nullptr) return 0;
  // The copy comes first because |object| may be the sub-message this field already holds, which
  // Place deletes.
  auto copy = std::make_unique<RKMessageBase>(*static_cast<const RKMessageBase*>(object));
  Slot& slot = Place(fieldNo, slotNo, classKey, fieldKey);
  slot.kind = kObject;
  slot.object = copy.release();
  return 1;
}

std::string RKMessageBase::getTagName() const {
  const RKMessageClass* known = RKMessageCatalog::ByTag(tagId_);
  // A tag alone is not enough: the catalog entry must also match both numbers, otherwise the text
  // spells them out, as in "Unknown(namespace=3, type=7, tag=12)".
  if (known != nullptr && known->nameSpace == nameSpace_ && known->type == type_) {
    return known->name;
  }
  return "Unknown(namespace=" + std::to_string(nameSpace_) + ", type=" + std::to_string(type_) +
         ", tag=" + std::to_string(tagId_) + ")";
}
