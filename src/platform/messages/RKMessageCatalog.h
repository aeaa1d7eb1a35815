// The class table of the message layer: for every known message class its
// namespace, type, tag id and printable name.
#ifndef TQPLATFORM_RKMESSAGECATALOG_H
#define TQPLATFORM_RKMESSAGECATALOG_H

#include <cstdint>
#include <string>

#include "platform/base/TqExport.h"

struct RKMessageClass {
  int nameSpace;
  int type;
  unsigned long tagId;
  const char* name;
};

class TQ_EXPORT RKMessageCatalog {
 public:
  // The class of (nameSpace, type), or null.
  static const RKMessageClass* ByNumbers(int nameSpace, int type);
  // The class of |tagId|, or null.
  static const RKMessageClass* ByTag(unsigned long tagId);
  // The tag id of a class the table does not know: namespace in the top
  // byte, type below, as the platform's own session messages are numbered.
  static unsigned long DefaultTag(int nameSpace, int type);
};

#endif  // TQPLATFORM_RKMESSAGECATALOG_H
