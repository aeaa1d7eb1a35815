/*
 * A thread-local pointer heads a chain of live scopes; each saves the previous head and puts it
 * back when destroyed.
 */
#include "platform/log/EvLogScope.h"

#include <utility>

namespace {

thread_local EvLogScope* t_innermost = nullptr;

}  // namespace

EvLogScope::EvLogScope(std::string vmGuid) : vmGuid_(std::move(vmGuid)), outer_(t_innermost) {
  t_innermost = this;
}

EvLogScope::~EvLogScope() { t_innermost = outer_; }

const std::string* EvLogScope::CurrentVm() {
  return t_innermost != nullptr ? &t_innermost->vmGuid_ : nullptr;
}
