/*
 * Shows the state of the farm from the keys in the fleet store, and tests whether this agent can
 * use that store. For the status, five key ranges are listed and merged by agent name into one
 * report, which is then written as JSON or as a table. The caller fills in the report's own agent,
 * prefix and store, while the reader supplies the agents and the time. The configuration check
 * uses the same settings and key layout, but writes and deletes small probe keys under a lease and
 * sorts what it finds into problems and notes.
 */
#include "tools/FleetCommands.h"

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>

#include "platform/base/TqClock.h"
#include "platform/base/TqNumber.h"
#include "platform/fleet/ITqFleetStore.h"
#include "platform/fleet/TqFleetLayout.h"
#include "platform/fleet/TqFleetModule.h"
#include "platform/fleet/TqFleetSettings.h"
#include "platform/log/EvEscape.h"
#include "tools/JsonText.h"
#include "tools/ToolCommon.h"

namespace tool {

namespace {

using Fields = TqFleetLayout::Fields;

// Zero stands for "not known" in the report's times, and an empty name for "nobody"; both become
// null in JSON.
std::string JsonTime(time_t when) { return when == 0 ? "null" : std::to_string(when); }
std::string JsonName(const std::string& name) { return name.empty() ? "null" : JsonString(name); }

// The agent names under |prefix| in |keys|: the part up to the next '/'.
std::string NameAfter(const std::string& key, const std::string& prefix) {
  // With the prefix "P/agents/", the key "P/agents/a1/x" gives "a1", and so does "P/agents/a1".
  // Foreign keys and names that IsAgentName rejects give "", which callers skip.
  if (key.compare(0, prefix.size(), prefix) != 0) return "";
  const std::string rest = key.substr(prefix.size());
  const std::string name = rest.substr(0, rest.find('/'));
  return TqFleetSettings::IsAgentName(name) ? name : "";
}

}  // namespace

// All five ranges are listed before anything is merged, so a failed listing leaves |report|
// unchanged. The merge order matters: member keys come before alive keys, and down marks before
// summaries, because the later step falls back on or gives way to the earlier one.
bool ReadFleetStatus(ITqFleetStore& store, const TqFleetLayout& layout, FleetStatusReport& report,
                     std::string& why) {
  std::map<std::string, FleetAgentStatus> agents;
  // Creates the entry at first mention, so an agent known only from, say, a summary still appears.
  // The map keeps the agents sorted by name.
  auto agent = [&](const std::string& name) -> FleetAgentStatus& {
    FleetAgentStatus& status = agents[name];
    status.name = name;
    return status;
  };
  const std::string agentsPrefix = layout.Prefix() + "/agents/";
  struct Range {
    std::string prefix;
    std::vector<TqFleetKeyValue> found;
  };
  // The loops below pick these ranges by index, 0 to 4, so a new range belongs at the end or the
  // indexes must change too.
  std::vector<Range> ranges = {{layout.Members(), {}},
                               {agentsPrefix, {}},
                               {layout.Downs(), {}},
                               {layout.Claims(), {}},
                               {layout.Summaries(), {}}};
  for (Range& range : ranges) {
    CUxError error = store.List(range.prefix, range.found);
    if (error.IsError()) {
      why = error.Message();
      return false;
    }
  }
  for (const TqFleetKeyValue& kv : ranges[0].found) {
    const std::string name = NameAfter(kv.key, layout.Members());
    if (name.empty()) continue;
    Fields fields;
    // The key being there makes the agent a member, whatever its value holds, so the result of
    // Parse is not looked at here.
    TqFleetLayout::Parse(kv.value, fields);
    agent(name).member = true;
    agent(name).startedAt = TqFleetLayout::Number(fields, "started");
  }
  for (const TqFleetKeyValue& kv : ranges[1].found) {
    const std::string name = NameAfter(kv.key, agentsPrefix);
    if (name.empty()) continue;
    FleetAgentStatus& status = agent(name);
    if (kv.key == layout.Alive(name)) {
      status.alive = true;
      Fields fields;
      TqFleetLayout::Parse(kv.value, fields);
      // The start time in the alive key wins; the one from the member key is handed over as the
      // fallback.
      status.startedAt = TqFleetLayout::Number(fields, "started", status.startedAt);
      continue;
    }
    uint64_t record = 0;
    uint64_t vm = 0;
    const std::string records = layout.Records(name);
    // Other keys of the agent are passed over; for record keys, the part after the records prefix
    // decides whether a job process or a VM is counted.
    if (kv.key.compare(0, records.size(), records) != 0) continue;
    switch (TqFleetLayout::ReadRecordKey(kv.key.substr(records.size()), record, vm)) {
      case TqFleetLayout::Part::kRecord:
        ++status.records;
        break;
      case TqFleetLayout::Part::kVm:
        ++status.vms;
        break;
      default:
        break;
    }
  }
  for (const TqFleetKeyValue& kv : ranges[2].found) {
    const std::string name = NameAfter(kv.key, layout.Downs());
    int64_t since = 0;
    // This value is a bare number, not a set of fields; one that does not parse leaves the time
    // unknown.
    if (!name.empty() && TqParseNumber(kv.value, since)) agent(name).downSince = since;
  }
  for (const TqFleetKeyValue& kv : ranges[3].found) {
    const std::string name = NameAfter(kv.key, layout.Claims());
    Fields fields;
    if (name.empty() || !TqFleetLayout::Parse(kv.value, fields)) continue;
    agent(name).claimedBy = fields["agent"];
    agent(name).claimedSince = TqFleetLayout::Number(fields, "since");
  }
  for (const TqFleetKeyValue& kv : ranges[4].found) {
    const std::string name = NameAfter(kv.key, layout.Summaries());
    Fields fields;
    if (name.empty() || !TqFleetLayout::Parse(kv.value, fields)) continue;
    FleetAgentStatus& status = agent(name);
    status.takenOverBy = fields["by"];
    status.takenOverAt = TqFleetLayout::Number(fields, "finished");
    status.takenOverVms = static_cast<uint64_t>(TqFleetLayout::Number(fields, "vms"));
    status.leftRecords = static_cast<uint64_t>(TqFleetLayout::Number(fields, "left"));
    // A down mark read above takes precedence; the summary's time fills in only when there was
    // none.
    if (status.downSince == 0) status.downSince = TqFleetLayout::Number(fields, "down");
  }
  // The old list is replaced only now that every range has been read and merged.
  report.agents.clear();
  for (auto& entry : agents) report.agents.push_back(std::move(entry.second));
  report.takenAt = TqTime();
  return true;
}

std::string FleetStatusJson(const FleetStatusReport& report) {
  std::ostringstream out;
  out << "{\n  \"schema_version\": 1,\n  \"agent\": " << JsonString(report.agent)
      << ",\n  \"prefix\": " << JsonString(report.prefix)
      << ",\n  \"store\": " << JsonString(report.store) << ",\n  \"taken_at\": " << report.takenAt
      << ",\n  \"agents\": [";
  for (size_t i = 0; i < report.agents.size(); ++i) {
    const FleetAgentStatus& a = report.agents[i];
    out << (i == 0 ? "\n" : ",\n") << "    {\"name\": " << JsonString(a.name)
        << ", \"member\": " << (a.member ? "true" : "false")
        << ", \"alive\": " << (a.alive ? "true" : "false")
        << ", \"started_at\": " << JsonTime(a.startedAt)
        << ", \"down_since\": " << JsonTime(a.alive ? 0 : a.downSince)
        << ", \"records\": " << a.records << ", \"vms\": " << a.vms
        << ",\n     \"takeover\": {\"running\": " << (a.claimedBy.empty() ? "false" : "true")
        << ", \"by\": " << JsonName(a.claimedBy) << ", \"since\": " << JsonTime(a.claimedSince)
        << "},\n     \"last_takeover\": {\"by\": " << JsonName(a.takenOverBy)
        << ", \"finished_at\": " << JsonTime(a.takenOverAt) << ", \"vms\": " << a.takenOverVms
        << ", \"records_left\": " << a.leftRecords << "}}";
  }
  // Without agents the bracket closes on the same line, giving "agents": [].
  out << (report.agents.empty() ? "]\n}\n" : "\n  ]\n}\n");
  return out.str();
}

std::string FleetStatusTable(const FleetStatusReport& report) {
  std::ostringstream out;
  out << "Farm " << report.prefix << " in " << report.store << ", seen from agent " << report.agent
      << "\n";
  for (const FleetAgentStatus& a : report.agents) {
    out << "\nagent " << a.name << (a.name == report.agent ? " (this machine)" : "") << ": ";
    // Alive is tested first, so a leftover down time is not shown for a running agent.
    if (a.alive) {
      out << "alive since " << FormatTime(a.startedAt);
    } else if (a.downSince != 0) {
      out << "not alive since " << FormatTime(a.downSince);
    } else {
      out << "not alive";
    }
    out << "\n  tracked       " << a.records << " job process" << (a.records == 1 ? "" : "es")
        << ", " << a.vms << " VM" << (a.vms == 1 ? "" : "s") << "\n";
    if (!a.claimedBy.empty()) {
      // This name comes from a stored value and has not passed IsAgentName as a.name has, hence
      // the escaping.
      out << "  takeover      running, by agent " << EvEscape(a.claimedBy) << " since "
          << FormatTime(a.claimedSince) << "\n";
    }
    if (!a.takenOverBy.empty()) {
      out << "  taken over    by agent " << EvEscape(a.takenOverBy) << ", done "
          << FormatTime(a.takenOverAt) << ": " << a.takenOverVms << " VMs cleaned";
      if (a.leftRecords > 0) {
        out << ", " << a.leftRecords << " records left (no application there knows them)";
      }
      out << "\n";
    }
  }
  return out.str();
}

int FleetStatusCommand(bool json) {
  TqFleetSettings settings;
  CUxError error = TqFleetSettings::Load(settings);
  if (error.IsError()) {
    std::fprintf(stderr, "vscleanup status --fleet: %s\n", error.Message().c_str());
    return kFailed;
  }
  // A missing [Fleet] section has its own exit code, so scripts can tell it from a farm that
  // cannot be read.
  if (!settings.configured) {
    std::fprintf(stderr, "vscleanup status --fleet: no [Fleet] sEndpoints in the settings\n");
    return kUsage;
  }
  std::string why;
  std::unique_ptr<ITqFleetStore> store = TqFleetModule::Open(settings.connection, why);
  if (!store) {
    std::fprintf(stderr, "vscleanup status --fleet: %s\n", why.c_str());
    return kFailed;
  }
  const TqFleetLayout layout(settings.prefix);
  FleetStatusReport report;
  report.agent = settings.agentName;
  report.prefix = settings.prefix;
  report.store = store->Describe();
  if (!ReadFleetStatus(*store, layout, report, why)) {
    std::fprintf(stderr, "vscleanup status --fleet: cannot read the farm: %s\n", why.c_str());
    return kFailed;
  }
  const std::string text = json ? FleetStatusJson(report) : FleetStatusTable(report);
  std::fputs(text.c_str(), stdout);
  return kOk;
}

void CheckFleet(bool connect, std::vector<std::string>& problems, std::vector<std::string>& notes) {
  TqFleetSettings settings;
  CUxError error = TqFleetSettings::Load(settings);
  if (error.IsError()) {
    problems.push_back("settings.ini: " + error.Message());
    return;
  }
  // Having no fleet is a valid configuration and adds neither a problem nor a note.
  if (!settings.configured) return;
  notes.push_back("fleet: agent " + settings.agentName + " in " + settings.prefix + ", lease " +
                  std::to_string(settings.leaseSecs) + " s, takeover grace " +
                  std::to_string(settings.graceSecs) + " s");
  if (!connect) return;
  std::string why;
  std::unique_ptr<ITqFleetStore> store = TqFleetModule::Open(settings.connection, why);
  if (!store) {
    problems.push_back("fleet: " + why);
    return;
  }
  const TqFleetLayout layout(settings.prefix);
  const std::string where = "fleet: " + store->Describe();
  // What the agent does there, each tried once: a lease, its own keys, a
  // key where claims go, and reading the farm.
  int64_t lease = 0;
  // The probe keys hang on this lease, so they vanish with it should the tool die between a Put
  // and its Delete. Without a lease no probe is possible, so the check ends here.
  error = store->Grant(5, lease);
  if (error.IsError()) {
    problems.push_back(where + ": cannot be used: " + error.Message());
    return;
  }
  struct Step {
    std::string what;
    std::string key;
  };
  // One probe for each area the agent writes to. The agent's name is part of each key, so checks
  // run by different agents do not touch each other's probes.
  const std::vector<Step> steps = {
      {"its own keys (" + layout.Agent(settings.agentName) + ")",
       layout.Agent(settings.agentName) + "check"},
      {"the takeover keys (" + layout.Claims() + ")",
       layout.Claims() + ".check-" + settings.agentName},
      {"the cleaned markers of other agents (" + layout.Prefix() + "/cleaned/)",
       layout.Prefix() + "/cleaned/.check-" + settings.agentName},
      {"the other agents' keys (" + layout.Prefix() + "/agents/)",
       layout.Prefix() + "/agents/.check-" + settings.agentName}};
  bool allowed = true;
  for (const Step& step : steps) {
    bool applied = false;
    error = store->Commit({}, {TqFleetOp::Put(step.key, "check", lease)}, applied);
    // The delete is tried only after a successful put, and an error from either counts. The loop
    // goes on after a failure, so each refused area gets its own line.
    if (!error.IsError()) error = store->Commit({}, {TqFleetOp::Delete(step.key)}, applied);
    if (error.IsError()) {
      problems.push_back(where + ": agent " + settings.agentName + " may not write " + step.what +
                         ": " + error.Message());
      allowed = false;
    }
  }
  std::vector<TqFleetKeyValue> members;
  error = store->List(layout.Members(), members);
  if (error.IsError()) {
    problems.push_back(where + ": agent " + settings.agentName + " may not read the farm (" +
                       layout.Members() + "): " + error.Message());
    allowed = false;
  }
  // Ends the lease at once, which also removes a probe key whose delete failed.
  store->Revoke(lease);
  // One refused write or a failed listing withholds this note, as it claims all the rights
  // together.
  if (allowed) {
    notes.push_back(where + ": reached; agent " + settings.agentName +
                    " may write its keys and the takeover keys; " + std::to_string(members.size()) +
                    " agents in the farm");
  }
}

}  // namespace tool
