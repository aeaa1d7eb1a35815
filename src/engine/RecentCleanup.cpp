// The process-wide record of recently started cleanups.
//
// Besides the map itself the tracker keeps an index of (time, key) pairs in
// time order, so pruning visits only the stale entries instead of the whole
// map; PerformCleanup prunes on every call, under the tracker's lock. The map
// is the truth: an index entry whose key is gone or carries another time is
// dropped when pruning reaches it.
#include <algorithm>
#include <locale>
#include <set>
#include <sstream>

#include "platform/base/TqClock.h"
#include "vscleanup/vscleanup.h"

std::map<std::string, time_t> vscleanup::c_recentCleanupMap;
TqCriticalSection vscleanup::c_recentCleanupMapLock;

namespace {

std::set<std::pair<time_t, std::string>> g_byTime;  // guarded by c_recentCleanupMapLock

}  // namespace

std::string vscleanup::GenerateRecentCleanupKey(TQJobID jobId, const std::string& first,
                                                const std::string& second) {
  std::ostringstream key;
  key.imbue(std::locale::classic());  // plain digits, whatever the global locale
  key << jobId << '_' << first << '_' << second;
  return key.str();
}

bool vscleanup::CheckRecentCleanup(const std::string& key) {
  return c_recentCleanupMap.find(key) != c_recentCleanupMap.end();
}

void vscleanup::AddRecentCleanup(const std::string& key) {
  const time_t now = TqTime();
  auto inserted = c_recentCleanupMap.emplace(key, now);
  if (!inserted.second) {
    g_byTime.erase({inserted.first->second, key});
    inserted.first->second = now;
  }
  g_byTime.emplace(now, key);
}

void vscleanup::RemoveRecentCleanup(const std::string& key) {
  auto found = c_recentCleanupMap.find(key);
  if (found == c_recentCleanupMap.end()) return;
  g_byTime.erase({found->second, key});
  c_recentCleanupMap.erase(found);
}

void vscleanup::PruneRecentCleanupMap() {
  static const char* const kFunction = "static void vscleanup::PruneRecentCleanupMap()";
  TqCriticalSectionLock lock(c_recentCleanupMapLock);
  if (c_recentCleanupMap.empty()) {
    g_byTime.clear();
    return;
  }
  const time_t now = TqTime();
  std::vector<std::string> stale;
  while (!g_byTime.empty() && g_byTime.begin()->first + kRecentCleanupWindowSeconds < now) {
    auto oldest = g_byTime.begin();
    auto entry = c_recentCleanupMap.find(oldest->second);
    if (entry != c_recentCleanupMap.end() && entry->second == oldest->first) {
      stale.push_back(oldest->second);
    }
    g_byTime.erase(oldest);
  }
  if (stale.empty()) return;
  std::sort(stale.begin(), stale.end());  // report in key order
  EvDebug log;
  for (const std::string& key : stale) {
    log.Debug(kFunction, "Removing [%s] from recent cleanup tracking", key.c_str());
    c_recentCleanupMap.erase(key);
  }
}
