// VSCleanupShard: one part of the cleanup service's registry.
//
// The registry is split by pid (see VSCleanupService::ShardOf): the records
// of one pid always live in the same shard, so requests of different job
// processes mostly take different locks and never wait for each other's
// registry work. A shard keeps its records in registration order (their ids
// grow), the indexes beside them (the records of a pid, oldest first; a
// record by its id; a record's VMs by GUID, hashed), how many VMs its
// records hold, and the condition signalled when the cleanup of one of its
// records ends. Everything in a shard is guarded by its lock; the service
// makes every change, keeping the indexes and the journal in step.
#ifndef VSCLEANUP_SERVICE_VSCLEANUPSHARD_H
#define VSCLEANUP_SERVICE_VSCLEANUPSHARD_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/TqCriticalSection.h"
#include "service/VSCleanupRecords.h"

// Aligned so that the locks of two shards never share a cache line.
struct alignas(64) VSCleanupShard {
  using Records = std::list<VSCleanupProcessInfo>;
  using RecordIt = Records::iterator;
  using VMIt = std::list<VSCleanupVMInfo>::iterator;

  // The first record of |pid| that may be the process that started at
  // |startTime| (0: any); records.end() when there is none.
  RecordIt FindFirst(uint32_t pid, uint64_t startTime);
  // The record |recordId|; records.end() when it is not in this shard.
  RecordIt FindById(uint64_t recordId);

  TqCriticalSection lock;
  Records records;
  std::unordered_map<uint32_t, std::vector<RecordIt>> pidIndex;
  std::unordered_map<uint64_t, RecordIt> idIndex;
  std::unordered_multimap<uint64_t, std::pair<uint64_t, VMIt>> vmIndex;
  size_t vmCount = 0;
  // Signalled (lock held) when a cleanup of one of the records ends.
  std::condition_variable_any cleaningDone;
};

#endif  // VSCLEANUP_SERVICE_VSCLEANUPSHARD_H
