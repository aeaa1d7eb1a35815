/*
 * Raises the soft descriptor limit and keeps the value found first, under g_mutex, to hand back
 * later.
 */
#include "platform/base/TqFileLimit.h"

#include <algorithm>
#include <mutex>

namespace {

std::mutex g_mutex;
bool g_raised = false;
rlim_t g_originalSoft = 0;

}  // namespace

bool TqRaiseFileLimit() {
  std::lock_guard<std::mutex> lock(g_mutex);
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const rlim_t found = limit.rlim_cur;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  }
  // A second call finds the limit already raised, say 4096 after 1024, and must not overwrite the
  // 1024.
  if (!g_raised) {
    g_raised = true;
    g_originalSoft = found;
  }
  return true;
}

bool TqOriginalFileLimit(rlimit& limit) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_raised || getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // The hard limit may have dropped since; a soft limit above it would be refused.
  limit.rlim_cur = std::min(g_originalSoft, limit.rlim_max);
  return true;
}
