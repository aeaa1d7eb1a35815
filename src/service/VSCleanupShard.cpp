// Lookups in one shard of the registry.
#include "service/VSCleanupShard.h"

VSCleanupShard::RecordIt VSCleanupShard::FindFirst(uint32_t pid, uint64_t startTime) {
  auto found = pidIndex.find(pid);
  if (found == pidIndex.end()) return records.end();
  for (RecordIt record : found->second) {
    // Zero on either side counts as a match: asked for 500, a pid whose records started at 0 and
    // 500 gives the first, although the second fits exactly.
    if (startTime == 0 || record->startTime == 0 || record->startTime == startTime) return record;
  }
  return records.end();
}

VSCleanupShard::RecordIt VSCleanupShard::FindById(uint64_t recordId) {
  auto found = idIndex.find(recordId);
  return found != idIndex.end() ? found->second : records.end();
}
