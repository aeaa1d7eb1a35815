// The process-wide record of recently started cleanups.
//
// Besides the map itself the tracker keeps an index of (time, key) pairs in
// time order, so that PerformCleanup, which prunes on every call under the
// tracker's lock, visits only the stale entries instead of the whole map.
// The map is the truth, and it is public: whatever is written into it
// directly is pruned all the same. The operations here keep the index
// exact, one pair per entry. A pruning by the index that finds it is not -
// its size differs from the map's, or a pair it reaches no longer matches
// its entry - first makes it exact again from the map; it does so at least
// once a minute anyway, for a direct change that keeps the size and touches
// no pair that is due yet (an entry backdated in place). PerformCleanup
// also looks at the entry of its own key, so that a backdated entry never
// makes it skip a cleanup; and PruneRecentCleanupMap, which the monitor
// calls after every walk, looks at every entry. The entry of a cleanup that
// still runs (RecentCleanupRunning.h) is never pruned.
#include <algorithm>
#include <locale>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "engine/RecentCleanupRunning.h"
#include "platform/base/TqClock.h"
#include "vscleanup/vscleanup.h"

std::map<std::string, time_t> vscleanup::c_recentCleanupMap;
TqCriticalSection vscleanup::c_recentCleanupMapLock;

namespace {

// Orders the index's pairs; looks them up by (time, key view) without a copy.
struct ByTime {
  using is_transparent = void;
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    if (a.first != b.first) return a.first < b.first;
    return std::string_view(a.second) < std::string_view(b.second);
  }
};

// Guarded by c_recentCleanupMapLock.
std::set<std::pair<time_t, std::string>, ByTime> g_byTime;
// The keys of the cleanups running now, each as often as it runs.
std::multiset<std::string, std::less<>> g_running;
time_t g_lastReindex = 0;
constexpr time_t kReindexSeconds = 60;

// Makes the index hold exactly one pair per map entry again: adds the pairs
// it lacks, then drops those of entries that are gone or carry another time.
void Reindex() {
  const auto& map = vscleanup::c_recentCleanupMap;
  for (const auto& entry : map) {
    const std::pair<time_t, std::string_view> probe(entry.second, entry.first);
    if (g_byTime.find(probe) == g_byTime.end()) g_byTime.emplace(entry.second, entry.first);
  }
  // Every entry has its pair now, so equal sizes leave no other pair.
  if (g_byTime.size() == map.size()) return;
  for (auto pair = g_byTime.begin(); pair != g_byTime.end();) {
    const auto entry = map.find(pair->second);
    if (entry == map.end() || entry->second != pair->first) {
      pair = g_byTime.erase(pair);
    } else {
      ++pair;
    }
  }
}

}  // namespace

void RecentCleanupStarted(const std::string& key) { g_running.insert(key); }

void RecentCleanupEnded(const std::string& key) {
  auto found = g_running.find(key);
  if (found != g_running.end()) g_running.erase(found);
}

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

namespace {

// Logs the keys taken out of the map.
void ReportPruned(std::vector<std::string>& stale) {
  if (stale.empty()) return;
  static const char* const kFunction = "static void vscleanup::PruneRecentCleanupMap()";
  std::sort(stale.begin(), stale.end());  // report in key order
  EvDebug log;
  for (const std::string& key : stale) {
    log.Debug(kFunction, "Removing [%s] from recent cleanup tracking", key.c_str());
  }
}

}  // namespace

void PruneRecentCleanupsIndexed() {
  auto& map = vscleanup::c_recentCleanupMap;
  if (map.empty()) {
    g_byTime.clear();
    return;
  }
  const time_t now = TqTime();
  // Reindexed when the sizes differ and at least once a minute (a clock
  // stepped back before the last reindex counts as a minute passed).
  bool reindexed = false;
  if (g_byTime.size() != map.size() || now - g_lastReindex >= kReindexSeconds ||
      now < g_lastReindex) {
    Reindex();
    g_lastReindex = now;
    reindexed = true;
  }
  std::vector<std::string> stale;
  for (auto oldest = g_byTime.begin();
       oldest != g_byTime.end() && oldest->first + vscleanup::kRecentCleanupWindowSeconds < now;) {
    if (g_running.count(oldest->second) != 0) {
      ++oldest;  // still running: it stays
      continue;
    }
    auto entry = map.find(oldest->second);
    if (entry == map.end() || entry->second != oldest->first) {
      // The map was changed directly: the index is made exact, and the walk
      // goes on (the entries already taken are gone from the map).
      if (reindexed) {
        oldest = g_byTime.erase(oldest);  // cannot happen after a reindex; never loop on it
      } else {
        Reindex();
        g_lastReindex = now;
        reindexed = true;
        oldest = g_byTime.begin();
      }
      continue;
    }
    stale.push_back(oldest->second);
    map.erase(entry);
    oldest = g_byTime.erase(oldest);
  }
  ReportPruned(stale);
}

bool RecentCleanupStale(const std::string& key) {
  auto entry = vscleanup::c_recentCleanupMap.find(key);
  if (entry == vscleanup::c_recentCleanupMap.end() || g_running.count(key) != 0) return false;
  if (entry->second + vscleanup::kRecentCleanupWindowSeconds >= TqTime()) return false;
  g_byTime.erase({entry->second, key});
  vscleanup::c_recentCleanupMap.erase(entry);
  std::vector<std::string> stale{key};
  ReportPruned(stale);
  return true;
}

void vscleanup::PruneRecentCleanupMap() {
  TqCriticalSectionLock lock(c_recentCleanupMapLock);
  // The map is public: what a caller changed in it directly (an entry moved
  // back in time) is seen only by looking at every entry, which this does.
  const time_t now = TqTime();
  std::vector<std::string> stale;
  for (auto entry = c_recentCleanupMap.begin(); entry != c_recentCleanupMap.end();) {
    if (entry->second + kRecentCleanupWindowSeconds >= now || g_running.count(entry->first) != 0) {
      ++entry;
      continue;
    }
    g_byTime.erase({entry->second, entry->first});
    stale.push_back(entry->first);
    entry = c_recentCleanupMap.erase(entry);
  }
  // Pairs of entries changed in place are dropped when the sizes differ.
  if (g_byTime.size() != c_recentCleanupMap.size()) Reindex();
  ReportPruned(stale);
}
