/*
 * Live taps of a thread form a chain through outer_, and Offer overwrites the kept text in each,
 * from the innermost outwards.
 */
#include "platform/log/EvLogTap.h"

#include "platform/log/EvLogFile.h"

namespace {

thread_local EvLogTap* t_innermost = nullptr;

}  // namespace

EvLogTap::EvLogTap() : outer_(t_innermost) { t_innermost = this; }

EvLogTap::~EvLogTap() { t_innermost = outer_; }

bool EvLogTap::Wants(int level) { return level == kEvLevelError && t_innermost != nullptr; }

void EvLogTap::Offer(const std::string& message) {
  for (EvLogTap* tap = t_innermost; tap != nullptr; tap = tap->outer_) tap->last_ = message;
}
