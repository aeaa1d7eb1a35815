// The JSON schema of "vscleanup status --json" (schema_version 1), as the
// README documents it, checked on a parsed document. Shared by the tests of
// the printer and the end-to-end test of the real command.
#ifndef VSCLEANUP_TESTS_TOOLS_STATUSSCHEMA_H
#define VSCLEANUP_TESTS_TOOLS_STATUSSCHEMA_H

#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <set>
#include <string>

namespace vsctest {

namespace status_schema {

// Accepts an optional minus followed by one or more decimal digits: "-12" and "007" pass, while
// "", "-", "+5", "1.5" and "null" do not. Size is not checked, so the text may exceed 64 bits.
inline bool IsInteger(const std::string& text) {
  if (text.empty()) return false;
  size_t start = text[0] == '-' ? 1 : 0;
  if (start == text.size()) return false;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Stands in for a missing child. get_child returns its default by reference, so the default must
// outlive the call; a static does, a temporary would dangle.
inline const boost::property_tree::ptree& Empty() {
  static const boost::property_tree::ptree empty;
  return empty;
}

// Checks that |node| has exactly the members |names| (no more); appends
// what is wrong to |problems|.
inline void Members(const boost::property_tree::ptree& node, const std::set<std::string>& names,
                    const std::string& where, std::string& problems) {
  // Collects names in a set, so a member that occurs twice counts as present once and is not
  // reported.
  std::set<std::string> seen;
  for (const auto& child : node) {
    if (names.count(child.first) == 0)
      problems += where + ": unexpected member " + child.first + "\n";
    seen.insert(child.first);
  }
  for (const std::string& name : names) {
    if (seen.count(name) == 0) problems += where + ": missing member " + name + "\n";
  }
}

// A missing member reads as "" and an object has no text of its own, so both are reported here as
// not being an integer. The text "null" passes only when |nullable| is set.
inline void Integer(const boost::property_tree::ptree& node, const std::string& name, bool nullable,
                    const std::string& where, std::string& problems) {
  const std::string value = node.get<std::string>(name, "");
  if (!IsInteger(value) && !(nullable && value == "null")) {
    problems += where + ": " + name + " is not an integer" + (nullable ? " or null" : "") + "\n";
  }
}

}  // namespace status_schema

// Empty when |document| follows the schema, else one line per violation.
inline std::string StatusSchemaViolations(const boost::property_tree::ptree& document) {
  using namespace status_schema;
  // Violations are gathered instead of stopping at the first, so one failed test shows everything
  // that is wrong.
  std::string problems;
  Members(document,
          {"schema_version", "service", "taken_at", "started_at", "max_backoff_hours", "counters",
           "own_processes_only", "cleanups", "processes"},
          "document", problems);
  const std::string own = document.get<std::string>("own_processes_only", "");
  if (own != "true" && own != "false") problems += "own_processes_only is not a boolean\n";
  if (document.get<std::string>("schema_version", "") != "1")
    problems += "schema_version is not 1\n";
  if (document.get<std::string>("service", "") != "VSCLEANUP") problems += "service\n";
  for (const char* name : {"taken_at", "started_at"})
    Integer(document, name, true, "document", problems);
  Integer(document, "max_backoff_hours", false, "document", problems);
  // If "counters" is missing, the empty tree takes its place: nothing throws, and each of its
  // expected members is reported as missing.
  const auto& counters = document.get_child("counters", Empty());
  Members(counters,
          {"vms_cleaned", "vms_gone_already", "vms_failed", "vms_skipped_recent", "cleanup_strings",
           "refused_over_quota", "refused_by_application"},
          "counters", problems);
  // Goes over the members actually there, so an absent counter is reported once, by the check
  // above, and an unexpected one still has its value checked.
  for (const auto& counter : counters)
    Integer(counters, counter.first, false, "counters", problems);
  const auto& cleanups = document.get_child("cleanups", Empty());
  Members(cleanups, {"running", "waiting", "workers"}, "cleanups", problems);
  for (const auto& count : cleanups) Integer(cleanups, count.first, false, "cleanups", problems);
  for (const auto& entry : document.get_child("processes", Empty())) {
    const auto& process = entry.second;
    // Array elements have empty keys in a property tree; a key here means that "processes" was
    // written as an object.
    if (!entry.first.empty()) problems += "processes is not an array\n";
    Members(process,
            {"pid", "uid", "user", "process_name", "job_id", "app", "registered_at",
             "failed_attempts", "last_attempt", "backoff_minutes", "next_attempt",
             "next_attempt_when", "last_failure", "cleaning", "vms"},
            "process", problems);
    // null, or what the cleanup under way does.
    const auto& cleaning = process.get_child("cleaning", Empty());
    // A JSON null has the text "null" and no children, whereas an object has children and no text,
    // so having children decides which form to check.
    if (!cleaning.empty()) {
      Members(cleaning, {"state", "since", "vm"}, "cleaning", problems);
      const std::string state = cleaning.get<std::string>("state", "");
      if (state != "running" && state != "waiting") problems += "cleaning.state: " + state + "\n";
      Integer(cleaning, "since", false, "cleaning", problems);
      // The same distinction one level down: an object naming the VM, or null as for a cleanup
      // that waits for a worker.
      const auto& vm = cleaning.get_child("vm", Empty());
      if (!vm.empty())
        Members(vm, {"host", "name", "guid", "cleanup"}, "cleaning.vm", problems);
      else if (cleaning.get<std::string>("vm", "") != "null")
        problems += "cleaning.vm\n";
    } else if (process.get<std::string>("cleaning", "") != "null") {
      problems += "process: cleaning is neither null nor an object\n";
    }
    for (const char* name : {"pid", "uid", "job_id", "failed_attempts", "backoff_minutes"}) {
      Integer(process, name, false, "process", problems);
    }
    for (const char* name : {"registered_at", "last_attempt", "next_attempt"}) {
      Integer(process, name, true, "process", problems);
    }
    const std::string when = process.get<std::string>("next_attempt_when", "");
    if (when != "process_ends" && when != "at_time")
      problems += "next_attempt_when: " + when + "\n";
    // Both sides must agree: "process_ends" goes with a null next_attempt and "at_time" with a
    // number. With "at_time" and 1700000520 both sides are false and nothing is reported; with
    // "at_time" and null they differ.
    if ((when == "process_ends") != (process.get<std::string>("next_attempt", "") == "null")) {
      problems += "next_attempt and next_attempt_when disagree\n";
    }
    // The id only has to be present, since it may be a text or null; the two parts must be
    // integers in either case.
    const auto& app = process.get_child("app", Empty());
    Members(app, {"part1", "part2", "id"}, "app", problems);
    Integer(app, "part1", false, "app", problems);
    Integer(app, "part2", false, "app", problems);
    // An empty list passes, as a process may have no VMs left; a missing one was already reported
    // among the process members.
    for (const auto& vm : process.get_child("vms", Empty())) {
      if (!vm.first.empty()) problems += "vms is not an array\n";
      Members(vm.second, {"host", "name", "guid", "cleanup"}, "vm", problems);
    }
  }
  return problems;
}

}  // namespace vsctest

#endif  // VSCLEANUP_TESTS_TOOLS_STATUSSCHEMA_H
