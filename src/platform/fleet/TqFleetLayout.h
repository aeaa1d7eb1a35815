// TqFleetLayout: where a farm of agents keeps what it shares in the fleet
// store, under one prefix P (sPrefix, /vscleanup/v1 by default):
//
//   P/members/<agent>                        the agent is part of the farm (its start)
//   P/agents/<agent>/alive                   on the agent's lease: it lives
//   P/agents/<agent>/records/<r>             a registered process (journal record 'P')
//   P/agents/<agent>/records/<r>/retry       its retry state ('B')
//   P/agents/<agent>/records/<r>/vms/<v>     one of its VMs ('V')
//   P/down/<agent>                           when a peer first saw it gone
//   P/takeover/<agent>                       the claim of the peer cleaning for it (on that peer's
//   lease) P/takeovers/<agent>                      the last takeover's summary
//   P/cleaned/<agent>/<r>[/vms/<v>]          what a peer cleaned for it, until it comes back
//
// Record and VM ids are 20 decimal digits, so keys sort as the ids do and a
// record's key is the prefix of its own keys only. Values other than the
// journal records are short "name=value;..." texts (Fields); names and
// values hold no ';' or '='. Agent names are TqFleetSettings::IsAgentName.
#ifndef TQPLATFORM_FLEET_TQFLEETLAYOUT_H
#define TQPLATFORM_FLEET_TQFLEETLAYOUT_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "platform/base/TqExport.h"

class TQ_EXPORT TqFleetLayout {
 public:
  explicit TqFleetLayout(std::string prefix) : prefix_(std::move(prefix)) {}

  const std::string& Prefix() const { return prefix_; }
  std::string Members() const { return prefix_ + "/members/"; }
  std::string Member(const std::string& agent) const { return Members() + agent; }
  std::string Agent(const std::string& agent) const { return prefix_ + "/agents/" + agent + "/"; }
  std::string Alive(const std::string& agent) const { return Agent(agent) + "alive"; }
  std::string Records(const std::string& agent) const { return Agent(agent) + "records/"; }
  std::string Record(const std::string& agent, uint64_t record) const {
    return Records(agent) + Id(record);
  }
  std::string Retry(const std::string& agent, uint64_t record) const {
    return Record(agent, record) + "/retry";
  }
  std::string Vm(const std::string& agent, uint64_t record, uint64_t vm) const {
    return Record(agent, record) + "/vms/" + Id(vm);
  }
  std::string Downs() const { return prefix_ + "/down/"; }
  std::string Down(const std::string& agent) const { return Downs() + agent; }
  std::string Claims() const { return prefix_ + "/takeover/"; }
  std::string Claim(const std::string& agent) const { return Claims() + agent; }
  std::string Summaries() const { return prefix_ + "/takeovers/"; }
  std::string Summary(const std::string& agent) const { return Summaries() + agent; }
  std::string Cleaned(const std::string& agent) const {
    return prefix_ + "/cleaned/" + agent + "/";
  }
  std::string CleanedRecord(const std::string& agent, uint64_t record) const {
    return Cleaned(agent) + Id(record);
  }
  std::string CleanedVm(const std::string& agent, uint64_t record, uint64_t vm) const {
    return CleanedRecord(agent, record) + "/vms/" + Id(vm);
  }

  // What a key below Records(agent) or Cleaned(agent) names: the rest of
  // the key after that prefix, read as "<r>", "<r>/retry" or "<r>/vms/<v>".
  enum class Part { kNone, kRecord, kRetry, kVm };
  static Part ReadRecordKey(const std::string& rest, uint64_t& record, uint64_t& vm);

  static std::string Id(uint64_t id);

  using Fields = std::map<std::string, std::string>;
  static std::string Format(const Fields& fields);
  // False for a text that is not "name=value;..." of at most 4 KiB.
  static bool Parse(const std::string& text, Fields& fields);
  // A field as a number; |fallback| when it is missing or not one.
  static int64_t Number(const Fields& fields, const std::string& name, int64_t fallback = 0);

 private:
  std::string prefix_;
};

#endif  // TQPLATFORM_FLEET_TQFLEETLAYOUT_H
