// EvLogScope: what the calling thread is working on, for the log records it
// writes meanwhile.
//
// A scope names the VM (its GUID) that the thread works on from the scope's
// construction to its destruction; every record the thread logs in between
// carries it (EvRecord::vmGuid), and destinations that keep fields, such as
// the journal, store it. Scopes nest: the innermost wins, and leaving it
// brings back the one around it. A scope belongs to the thread that made it
// and must end on that thread, in reverse order of construction (a local
// variable does both). It copies the text it is given.
#ifndef TQPLATFORM_EVLOGSCOPE_H
#define TQPLATFORM_EVLOGSCOPE_H

#include <string>

#include "platform/base/TqExport.h"

class TQ_EXPORT EvLogScope {
 public:
  explicit EvLogScope(std::string vmGuid);
  ~EvLogScope();
  EvLogScope(const EvLogScope&) = delete;
  EvLogScope& operator=(const EvLogScope&) = delete;

  // The VM GUID of the calling thread's innermost scope, or null outside
  // every scope. Valid until that scope ends.
  static const std::string* CurrentVm();

 private:
  std::string vmGuid_;
  EvLogScope* outer_;
};

#endif  // TQPLATFORM_EVLOGSCOPE_H
