// VSCleanupQuotas: how much of the registry each user's jobs may take, so
// that one user's jobs cannot fill the registry (and the journal's disk)
// for everybody else.
//
// Per uid, at most |processes| process records and |vms| VMs
// ([VSCLEANUP] nMaxProcessesPerUid, nMaxVMsPerUid), and no registered text
// longer than kMaxTextBytes. Root's jobs are not limited. The counts follow
// the registry: the service takes a unit for each record or VM it adds and
// gives it back when it erases one; records that come back from the
// journal are counted whatever the limits. Thread-safe; the lock is taken
// last and briefly (lock order: after a shard's lock).
#ifndef VSCLEANUP_SERVICE_VSCLEANUPQUOTAS_H
#define VSCLEANUP_SERVICE_VSCLEANUPQUOTAS_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

class VSCleanupQuotas {
 public:
  struct Limits {
    size_t processes = 4096;
    size_t vms = 16384;
  };
  // The longest host, name, GUID, cleanup text or process name a user
  // other than root may register.
  static constexpr size_t kMaxTextBytes = 4096;

  static bool Limited(uint32_t uid) { return uid != 0; }

  void SetLimits(const Limits& limits);
  Limits GetLimits() const;

  // Take one record (or |count| VMs) of |uid|'s quota; false, and nothing
  // taken, when that would pass the limit. May throw std::bad_alloc (the
  // first unit of a uid), with nothing taken.
  bool TakeProcess(uint32_t uid);
  bool TakeVMs(uint32_t uid, size_t count);
  // Give units back. Never throw.
  void ReturnProcess(uint32_t uid) noexcept;
  void ReturnVMs(uint32_t uid, size_t count) noexcept;
  // Counts a record with |vms| VMs that came back from the journal.
  void CountReplayed(uint32_t uid, size_t vms);

  // What |uid| holds now.
  size_t Processes(uint32_t uid) const;
  size_t VMs(uint32_t uid) const;

 private:
  struct Used {
    size_t processes = 0;
    size_t vms = 0;
  };
  void DropIfEmpty(std::unordered_map<uint32_t, Used>::iterator entry) noexcept;

  mutable std::mutex mutex_;
  Limits limits_;
  std::unordered_map<uint32_t, Used> used_;
};

#endif  // VSCLEANUP_SERVICE_VSCLEANUPQUOTAS_H
