// VSCleanupJournal: the registry's changes as journal records, and the
// registry rebuilt from them.
//
// The registry stays the in-memory list it is; a journal (TqJournal, in the
// platform's state folder) mirrors it so that a restarted host knows every
// job it tracked. Each change is one record:
//
//   'P' a process record with all it holds (also what a snapshot is made of;
//       the registering uid last, absent in records of older journals,
//       which read as root's)
//   'X' a process record erased
//   'V' a VM added to a record
//   'W' a VM erased from a record
//   'B' a record's retry state (last attempt, back-off, failed attempts)
//   'K' the boot the snapshot was made in (the kernel's boot id), first in
//       every snapshot: pids and start times of another boot name nobody
//
// Records start with a format byte (1) and their type; numbers are little
// endian, texts a 32-bit length and their bytes. A record this code cannot
// read is skipped with one log line. The Encode functions never fail; the
// Replay object collects records and hands back the registry in its order
// (records by id, VMs by id: both grow with registration).
#ifndef VSCLEANUP_SERVICE_VSCLEANUPJOURNAL_H
#define VSCLEANUP_SERVICE_VSCLEANUPJOURNAL_H

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "service/VSCleanupRecords.h"

namespace VSCleanupJournal {

// The whole of |record|, its VMs excepted.
std::string EncodeProcess(const VSCleanupProcessInfo& record);
std::string EncodeProcessErased(uint64_t recordId);
std::string EncodeVM(uint64_t recordId, const VSCleanupVMInfo& vm);
std::string EncodeVMErased(uint64_t recordId, uint64_t vmId);
std::string EncodeRetryState(const VSCleanupProcessInfo& record);
std::string EncodeBoot(const std::string& bootId);

// Every record of a snapshot that rebuilds |registry|.
std::vector<std::string> EncodeSnapshot(const std::list<VSCleanupProcessInfo>& registry);

// Collects replayed records. Not thread-safe.
class Replay {
 public:
  // Applies one record; false (and nothing changed) when it cannot be read.
  bool Apply(std::string_view record);
  // The registry rebuilt: records in id order, each with its VMs in id
  // order. Leaves the object empty.
  std::list<VSCleanupProcessInfo> TakeRegistry();
  uint64_t HighestRecordId() const { return highestRecordId_; }
  uint64_t HighestVmId() const { return highestVmId_; }
  // The boot the replayed snapshot was made in; empty for a journal that
  // did not say.
  const std::string& BootId() const { return bootId_; }

 private:
  struct Entry {
    VSCleanupProcessInfo record;
    std::map<uint64_t, VSCleanupVMInfo> vms;
  };
  std::map<uint64_t, Entry> entries_;
  uint64_t highestRecordId_ = 0;
  uint64_t highestVmId_ = 0;
  std::string bootId_;
};

}  // namespace VSCleanupJournal

#endif  // VSCLEANUP_SERVICE_VSCLEANUPJOURNAL_H
