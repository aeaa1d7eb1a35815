/*
 * Turns registry changes into byte strings and rebuilds a registry from such strings. Writer
 * appends fields and Reader takes them off the front in the same order; nothing in the bytes names
 * a field, so an Encode function and its case in Replay::Apply must change together. Apply gathers
 * processes and their VMs in maps keyed by id, and TakeRegistry moves them into lists at the end.
 * Order matters in a replay: a VM or a retry state is refused unless its process record came
 * before it.
 */
#include "service/VSCleanupJournal.h"

#include <cstring>

namespace VSCleanupJournal {

namespace {

// Apply refuses a record whose first byte differs, so changing this value makes existing journals
// unreadable unless Apply accepts the old one too.
constexpr unsigned char kFormat = 1;
using ProcessFields = VirtualServer::VSCleanupProcessInfo;
using VMFields = VirtualServer::VSCleanupVMInfo;

class Writer {
 public:
  explicit Writer(char type) {
    out_.push_back(static_cast<char>(kFormat));
    out_.push_back(type);
  }
  Writer& U64(uint64_t value) {
    // Shifting, rather than copying memory, gives the same bytes on any host: 0x0102 goes out as
    // 02 01 and six zero bytes.
    for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return *this;
  }
  Writer& I64(int64_t value) { return U64(static_cast<uint64_t>(value)); }
  Writer& U32(uint32_t value) {
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    return *this;
  }
  // The length in front lets a text be empty or hold zero bytes: "ab" becomes 02 00 00 00 61 62.
  Writer& Text(const std::string& text) {
    U32(static_cast<uint32_t>(text.size()));
    out_ += text;
    return *this;
  }
  // Moves the buffer out, so it is the last call on a writer.
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

// Works on a view and owns no bytes: the data must outlive the reader. A read that returns false
// means the whole record is to be given up, as earlier fields are already consumed.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  bool U64(uint64_t& value) {
    if (data_.size() < 8) return false;
    value = 0;
    // The unsigned char cast keeps bytes from 0x80 up from sign-extending over the higher ones,
    // and widening comes before the shift because an int cannot be shifted by up to 56 bits.
    for (int i = 0; i < 8; ++i) value |= uint64_t{static_cast<unsigned char>(data_[i])} << (8 * i);
    data_.remove_prefix(8);
    return true;
  }
  bool I64(int64_t& value) {
    uint64_t raw = 0;
    if (!U64(raw)) return false;
    value = static_cast<int64_t>(raw);
    return true;
  }
  bool U32(uint32_t& value) {
    if (data_.size() < 4) return false;
    value = 0;
    for (int i = 0; i < 4; ++i) value |= uint32_t{static_cast<unsigned char>(data_[i])} << (8 * i);
    data_.remove_prefix(4);
    return true;
  }
  bool Text(std::string& text) {
    uint32_t length = 0;
    // The length is checked against what is left before anything is copied, so a damaged length of
    // 100 with 10 bytes left fails here.
    if (!U32(length) || data_.size() < length) return false;
    text.assign(data_.data(), length);
    data_.remove_prefix(length);
    return true;
  }
  bool AtEnd() const { return data_.empty(); }

 private:
  std::string_view data_;
};

// Shared by 'P' and 'B', so both hold these three fields in the order ReadRetryState expects.
void WriteRetryState(Writer& writer, const VSCleanupProcessInfo& record) {
  writer.I64(record.lastCleanupAttempt).U32(record.backOffDelayMinutes).U32(record.failedAttempts);
}

// May fill some fields before it fails, so callers pass a local record and not one already in the
// replay.
bool ReadRetryState(Reader& reader, VSCleanupProcessInfo& record) {
  int64_t last = 0;
  if (!reader.I64(last) || !reader.U32(record.backOffDelayMinutes) ||
      !reader.U32(record.failedAttempts)) {
    return false;
  }
  record.lastCleanupAttempt = static_cast<time_t>(last);
  return true;
}

}  // namespace

std::string EncodeProcess(const VSCleanupProcessInfo& record) {
  Writer writer('P');
  writer.U64(record.recordId)
      .U32(ProcessFields::Pid(record))
      .U64(record.startTime)
      .Text(ProcessFields::ProcessName(record))
      .I64(ProcessFields::JobId(record))
      .U32(ProcessFields::AppIdPart1(record))
      .U32(ProcessFields::AppIdPart2(record))
      .I64(record.registeredAt);
  WriteRetryState(writer, record);
  // Must stay behind the older fields: Apply takes data that ends before it as a record without a
  // uid.
  writer.U32(record.uid);
  return writer.Take();
}

std::string EncodeProcessErased(uint64_t recordId) { return Writer('X').U64(recordId).Take(); }

std::string EncodeVM(uint64_t recordId, const VSCleanupVMInfo& vm) {
  return Writer('V')
      .U64(recordId)
      .U64(vm.vmId)
      .Text(VMFields::VmHost(vm))
      .Text(VMFields::VmName(vm))
      .Text(VMFields::VmGuid(vm))
      .Text(VMFields::VmCleanup(vm))
      .Take();
}

std::string EncodeVMErased(uint64_t recordId, uint64_t vmId) {
  return Writer('W').U64(recordId).U64(vmId).Take();
}

std::string EncodeRetryState(const VSCleanupProcessInfo& record) {
  Writer writer('B');
  writer.U64(record.recordId);
  WriteRetryState(writer, record);
  return writer.Take();
}

std::string EncodeBoot(const std::string& bootId) { return Writer('K').Text(bootId).Take(); }

// Each process goes ahead of its VMs, as Apply needs. The boot record is not among these; it comes
// from EncodeBoot.
std::vector<std::string> EncodeSnapshot(const std::list<VSCleanupProcessInfo>& registry) {
  std::vector<std::string> records;
  for (const VSCleanupProcessInfo& record : registry) {
    records.push_back(EncodeProcess(record));
    for (const VSCleanupVMInfo& vm : record.vmList)
      records.push_back(EncodeVM(record.recordId, vm));
  }
  return records;
}

bool Replay::Apply(std::string_view data) {
  if (data.size() < 2 || static_cast<unsigned char>(data[0]) != kFormat) return false;
  const char type = data[1];
  Reader reader(data.substr(2));
  // Handled before the id is read, since a boot record carries none.
  if (type == 'K') {
    std::string boot;
    if (!reader.Text(boot) || !reader.AtEnd()) return false;
    bootId_ = std::move(boot);
    return true;
  }
  uint64_t recordId = 0;
  if (!reader.U64(recordId) || recordId == 0) return false;
  switch (type) {
    case 'P': {
      VSCleanupProcessInfo record;
      uint32_t pid = 0;
      std::string name;
      int64_t job = 0;
      uint32_t part1 = 0;
      uint32_t part2 = 0;
      int64_t registeredAt = 0;
      if (!reader.U32(pid) || !reader.U64(record.startTime) || !reader.Text(name) ||
          !reader.I64(job) || !reader.U32(part1) || !reader.U32(part2) ||
          !reader.I64(registeredAt) || !ReadRetryState(reader, record)) {
        return false;
      }
      // The registering user came later; a record without it was root's.
      if (!reader.AtEnd() && !reader.U32(record.uid)) return false;
      if (!reader.AtEnd()) return false;
      // Reached only once the whole record has been read, so a short one leaves the entries as
      // they were.
      RKSetInt64(record, ProcessFields::kPid, static_cast<long long>(pid));
      RKSetString(record, ProcessFields::kProcessName, name);
      RKSetInt64(record, ProcessFields::kJobId, job);
      RKSetInt64(record, ProcessFields::kAppIdPart1, static_cast<long long>(part1));
      RKSetInt64(record, ProcessFields::kAppIdPart2, static_cast<long long>(part2));
      record.recordId = recordId;
      record.registeredAt = static_cast<time_t>(registeredAt);
      // Finds or creates the entry and replaces only its process part: a second 'P' for the same
      // id keeps the VMs collected so far.
      Entry& entry = entries_[recordId];
      entry.record = std::move(record);
      // Erasing does not lower this: after record 5 is added and erased, the highest id is still
      // 5.
      if (recordId > highestRecordId_) highestRecordId_ = recordId;
      return true;
    }
    case 'X':
      if (!reader.AtEnd()) return false;
      // Takes the record's VMs along; an id that is not there still counts as applied.
      entries_.erase(recordId);
      return true;
    case 'V': {
      VSCleanupVMInfo vm;
      std::string host, name, guid, cleanup;
      if (!reader.U64(vm.vmId) || !reader.Text(host) || !reader.Text(name) || !reader.Text(guid) ||
          !reader.Text(cleanup) || !reader.AtEnd()) {
        return false;
      }
      auto found = entries_.find(recordId);
      if (found == entries_.end()) return false;
      RKSetString(vm, VMFields::kVmHost, host);
      RKSetString(vm, VMFields::kVmName, name);
      RKSetString(vm, VMFields::kVmGuid, guid);
      RKSetString(vm, VMFields::kVmCleanup, cleanup);
      if (vm.vmId > highestVmId_) highestVmId_ = vm.vmId;
      found->second.vms[vm.vmId] = std::move(vm);
      return true;
    }
    case 'W': {
      uint64_t vmId = 0;
      if (!reader.U64(vmId) || !reader.AtEnd()) return false;
      auto found = entries_.find(recordId);
      // Unlike an added VM, an erased one may name a record or VM that is already gone.
      if (found != entries_.end()) found->second.vms.erase(vmId);
      return true;
    }
    case 'B': {
      auto found = entries_.find(recordId);
      // A scratch record takes the values, so data that ends early cannot leave the entry half
      // updated.
      VSCleanupProcessInfo state;
      if (!ReadRetryState(reader, state) || !reader.AtEnd()) return false;
      if (found == entries_.end()) return false;
      found->second.record.lastCleanupAttempt = state.lastCleanupAttempt;
      found->second.record.backOffDelayMinutes = state.backOffDelayMinutes;
      found->second.record.failedAttempts = state.failedAttempts;
      return true;
    }
    default:
      return false;
  }
}

// Gives up only the entries; the highest ids and the boot id can still be read afterwards.
std::list<VSCleanupProcessInfo> Replay::TakeRegistry() {
  std::list<VSCleanupProcessInfo> registry;
  for (auto& entry : entries_) {
    registry.push_back(std::move(entry.second.record));
    for (auto& vm : entry.second.vms) registry.back().vmList.push_back(std::move(vm.second));
  }
  entries_.clear();
  return registry;
}

}  // namespace VSCleanupJournal
