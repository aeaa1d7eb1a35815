// The cleanups of the recent-cleanup tracker that are running now.
//
// PerformCleanup notes the key of a cleanup it starts (once its entry is
// in the map) and again when the cleanup ends. While it runs, the entry is
// never pruned, however old it grows: a cleanup that outlasts the window,
// or a wall clock set forward meanwhile, must not let another thread start
// the same cleanup beside it. Both calls need c_recentCleanupMapLock held.
#ifndef VSCLEANUP_ENGINE_RECENTCLEANUPRUNNING_H
#define VSCLEANUP_ENGINE_RECENTCLEANUPRUNNING_H

#include <string>

void RecentCleanupStarted(const std::string& key);
void RecentCleanupEnded(const std::string& key);
// Prunes by the tracker's index (PerformCleanup's own pruning, which looks
// only at stale entries).
void PruneRecentCleanupsIndexed();
// Takes |key|'s entry out of the map when it is older than the window and
// no cleanup of it runs (it may have been moved back in the map directly);
// whether it did.
bool RecentCleanupStale(const std::string& key);

#endif  // VSCLEANUP_ENGINE_RECENTCLEANUPRUNNING_H
