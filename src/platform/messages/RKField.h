// RKField: the numbers that address one field of a message class (field
// number, slot, class key, field key), and typed accessors that use them, so
// the numbers of a protocol are written down once.
#ifndef TQPLATFORM_RKFIELD_H
#define TQPLATFORM_RKFIELD_H

#include <string>

#include "platform/messages/RKMessageBase.h"

struct RKField {
  short fieldNo;
  short slot;
  unsigned long classKey;
  unsigned int fieldKey;
};

// A sub-object field: the field and the class of the sub-object.
struct RKObjectField {
  RKField field;
  int subNameSpace;
  int subType;
};

inline long long RKGetInt64(const RKMessageBase& message, const RKField& f) {
  return message.getint64(f.slot, f.classKey, f.fieldKey);
}
inline void RKSetInt64(RKMessageBase& message, const RKField& f, long long value) {
  message.setint64(f.fieldNo, f.slot, value, f.classKey, f.fieldKey);
}
inline std::string RKGetString(const RKMessageBase& message, const RKField& f) {
  return message.getstring(f.fieldNo, f.slot, f.classKey, f.fieldKey);
}
inline void RKSetString(RKMessageBase& message, const RKField& f, const std::string& text) {
  message.setstring(f.fieldNo, f.slot, text, f.classKey, f.fieldKey);
}
// The sub-object, made empty when absent; |fill| says whether the caller
// fills it or reads it.
inline RKMessageBase& RKObject(RKMessageBase& message, const RKObjectField& f, bool fill) {
  return *message.getObjectAccessor(true, fill, f.field.fieldNo, f.field.slot, f.field.classKey,
                                    f.field.fieldKey, f.subNameSpace, f.subType);
}
inline void RKSetObject(RKMessageBase& message, const RKObjectField& f,
                        const RKMessageBase& object) {
  message.setObjectAccessor(&object, f.field.fieldNo, f.field.slot, f.field.classKey,
                            f.field.fieldKey);
}

#endif  // TQPLATFORM_RKFIELD_H
