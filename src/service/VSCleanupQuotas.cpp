/*
 * Keeps a per-uid tally of process records and VMs under one mutex, checked against limits that
 * can be replaced while it runs. Taking creates a uid's entry on demand, and an entry whose two
 * counts are both zero is dropped, so a missing entry reads as zero. Root passes through
 * uncounted.
 */
#include "service/VSCleanupQuotas.h"

void VSCleanupQuotas::SetLimits(const Limits& limits) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts already held stay: a uid above a lowered limit is only refused more.
  limits_ = limits;
}

VSCleanupQuotas::Limits VSCleanupQuotas::GetLimits() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return limits_;
}

bool VSCleanupQuotas::TakeProcess(uint32_t uid) {
  if (!Limited(uid)) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  Used& used = used_[uid];
  // Not ==, since replayed records or a lowered limit can leave the count above it.
  if (used.processes >= limits_.processes) {
    // With a limit of 0 the lookup above has just inserted an empty entry.
    DropIfEmpty(used_.find(uid));
    return false;
  }
  ++used.processes;
  return true;
}

bool VSCleanupQuotas::TakeVMs(uint32_t uid, size_t count) {
  if (!Limited(uid) || count == 0) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  Used& used = used_[uid];
  // All or nothing: with 16380 held of 16384, 4 more fit, 5 take none.
  if (used.vms + count > limits_.vms) {
    DropIfEmpty(used_.find(uid));
    return false;
  }
  used.vms += count;
  return true;
}

void VSCleanupQuotas::ReturnProcess(uint32_t uid) noexcept {
  if (!Limited(uid)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = used_.find(uid);
  if (entry == used_.end()) return;
  if (entry->second.processes > 0) --entry->second.processes;
  DropIfEmpty(entry);
}

void VSCleanupQuotas::ReturnVMs(uint32_t uid, size_t count) noexcept {
  if (!Limited(uid) || count == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = used_.find(uid);
  if (entry == used_.end()) return;
  // Clamped so the unsigned count cannot wrap: returning 5 of 3 leaves 0.
  entry->second.vms -= count < entry->second.vms ? count : entry->second.vms;
  DropIfEmpty(entry);
}

void VSCleanupQuotas::CountReplayed(uint32_t uid, size_t vms) {
  if (!Limited(uid)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  Used& used = used_[uid];
  ++used.processes;
  used.vms += vms;
}

size_t VSCleanupQuotas::Processes(uint32_t uid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = used_.find(uid);
  return entry == used_.end() ? 0 : entry->second.processes;
}

size_t VSCleanupQuotas::VMs(uint32_t uid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto entry = used_.find(uid);
  return entry == used_.end() ? 0 : entry->second.vms;
}

void VSCleanupQuotas::DropIfEmpty(std::unordered_map<uint32_t, Used>::iterator entry) noexcept {
  // The caller holds mutex_ and must not use the entry afterwards.
  if (entry != used_.end() && entry->second.processes == 0 && entry->second.vms == 0) {
    used_.erase(entry);
  }
}
