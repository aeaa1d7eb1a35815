/*
 * Raises this process's soft descriptor limit, keeps the earlier one for child processes, and
 * grows the descriptor table ahead of use. The mutex guards the remembered limit and its flag,
 * which are set together.
 */
#include "platform/base/TqFileLimit.h"

#include <fcntl.h>
#include <unistd.h>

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
  // Only the first success records: with soft 1024 and hard 4096, a second call finds 4096 and
  // must not replace 1024.
  if (!g_raised) {
    g_raised = true;
    g_originalSoft = found;
  }
  return true;
}

bool TqOriginalFileLimit(rlimit& limit) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_raised || getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // The hard limit may have dropped since, and a soft limit above it would be refused.
  limit.rlim_cur = std::min(g_originalSoft, limit.rlim_max);
  return true;
}

bool TqReserveDescriptors(int count) {
  rlimit limit{};
  if (count <= 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  // Descriptors count from 0, so 1024 of them end at 1023.
  const rlim_t highest = std::min<rlim_t>(static_cast<rlim_t>(count), limit.rlim_cur) - 1;
  // The lowest free descriptor from |highest| on: the table grows to hold
  // it, and keeps its size once it is closed.
  const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return false;
  const int high = fcntl(probe, F_DUPFD_CLOEXEC, static_cast<int>(highest));
  close(probe);
  if (high < 0) return false;
  close(high);
  return true;
}
