// EvLogTap: keeps the last error line logged on the calling thread while it
// lives, whatever the configured level and destination.
//
// A caller that wants to tell why a platform call failed, without that
// call reporting more than a result, holds a tap around the call and reads
// LastError() afterwards: the text of the last error-level record the
// thread logged meanwhile (the message only: no time, level or function).
// Taps nest: an inner tap sees only what is logged while it lives, and the
// outer one sees it too. A tap belongs to the thread that made it and must
// be destroyed there, in reverse order of construction.
#ifndef TQPLATFORM_EVLOGTAP_H
#define TQPLATFORM_EVLOGTAP_H

#include <string>

#include "platform/base/TqExport.h"

class TQ_EXPORT EvLogTap {
 public:
  EvLogTap();
  ~EvLogTap();
  EvLogTap(const EvLogTap&) = delete;
  EvLogTap& operator=(const EvLogTap&) = delete;

  // The last error line logged on this thread since construction or
  // Clear(); empty when there was none.
  const std::string& LastError() const { return last_; }
  void Clear() { last_.clear(); }

  // For the logger: whether a record of |level| on this thread is wanted by
  // a tap, and handing it over.
  static bool Wants(int level);
  static void Offer(const std::string& message);

 private:
  EvLogTap* outer_;
  std::string last_;
};

#endif  // TQPLATFORM_EVLOGTAP_H
