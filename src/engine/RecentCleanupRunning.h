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

#endif  // VSCLEANUP_ENGINE_RECENTCLEANUPRUNNING_H
