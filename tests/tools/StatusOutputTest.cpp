// What vscleanup status and run print: the JSON document read back against
// its documented schema, the table, and the run lines with their exit code.
#include <gtest/gtest.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <set>
#include <sstream>

#include "StatusSchema.h"
#include "tools/RunCommand.h"
#include "tools/StatusCommand.h"

namespace {

namespace pt = boost::property_tree;

VSCleanupStatusReport SampleReport() {
  VSCleanupStatusReport report;
  report.vmsCleaned = 4;
  report.vmsFailed = 1;
  report.vmsSkipped = 2;
  report.cleanupStrings = 3;
  report.startedAt = 1700000000;
  report.takenAt = 1700000500;
  report.maxBackOffHours = 4;
  VSCleanupProcessStatus running;
  running.pid = 4242;
  running.processName = "job \"runner\"\n\xff";  // quote, newline, a byte that is not UTF-8
  running.jobId = -9000000000000000000LL;
  running.appIdPart1 = 17;
  running.appIdPart2 = 1;
  running.appIdStr = "APP17";
  running.registeredAt = 1700000100;
  running.vms.push_back({"esx-07", "web 01", "6695eb01-f6a4-8304-79aa-97f2502e193f", "domain"});
  running.vms.push_back({"esx-07", "db", "g-2", "snapshot:caf\xc3\xa9"});
  VSCleanupProcessStatus failing;
  failing.pid = 4343;
  failing.processName = "gone";
  failing.jobId = 78;
  failing.appIdPart1 = 9;
  failing.appIdPart2 = 9;  // no such application
  failing.registeredAt = 1700000200;
  failing.failedAttempts = 2;
  failing.lastAttempt = 1700000400;
  failing.backOffMinutes = 2;
  failing.nextAttempt = 1700000520;
  failing.lastFailure = "no connection to [esx-09]";
  report.processes = {running, failing};
  return report;
}

TEST(StatusJsonTest, FollowsTheDocumentedSchema) {
  const VSCleanupStatusReport report = SampleReport();
  pt::ptree document;
  std::istringstream in(tool::StatusJson(report));
  ASSERT_NO_THROW(pt::read_json(in, document)) << tool::StatusJson(report);
  EXPECT_EQ(vsctest::StatusSchemaViolations(document), "");

  EXPECT_EQ(document.get<int>("schema_version"), 1);
  EXPECT_EQ(document.get<uint64_t>("counters.vms_cleaned"), 4u);
  EXPECT_EQ(document.get<uint64_t>("counters.vms_skipped_recent"), 2u);
  EXPECT_EQ(document.get<uint64_t>("counters.cleanup_strings"), 3u);
  std::vector<pt::ptree> processes;
  for (const auto& entry : document.get_child("processes")) processes.push_back(entry.second);
  ASSERT_EQ(processes.size(), 2u);
  const pt::ptree& running = processes[0];
  EXPECT_EQ(running.get<std::string>("process_name"), "job \"runner\"\n\xc3\xbf");
  EXPECT_EQ(running.get<int64_t>("job_id"), -9000000000000000000LL);
  EXPECT_EQ(running.get<std::string>("app.id"), "APP17");
  EXPECT_EQ(running.get<std::string>("next_attempt"), "null");
  EXPECT_EQ(running.get<std::string>("next_attempt_when"), "process_ends");
  std::vector<pt::ptree> vms;
  for (const auto& entry : running.get_child("vms")) vms.push_back(entry.second);
  ASSERT_EQ(vms.size(), 2u);
  EXPECT_EQ(vms[0].get<std::string>("name"), "web 01");
  EXPECT_EQ(vms[1].get<std::string>("cleanup"), "snapshot:caf\xc3\xa9");
  const pt::ptree& failing = processes[1];
  EXPECT_EQ(failing.get<std::string>("app.id"), "null");
  EXPECT_EQ(failing.get<int>("failed_attempts"), 2);
  EXPECT_EQ(failing.get<int64_t>("next_attempt"), 1700000520);
  EXPECT_EQ(failing.get<std::string>("next_attempt_when"), "at_time");
  EXPECT_EQ(failing.get<std::string>("last_failure"), "no connection to [esx-09]");
  EXPECT_TRUE(failing.get_child("vms").empty());
}

TEST(StatusJsonTest, AnEmptyRegistryIsAValidDocument) {
  pt::ptree document;
  std::istringstream in(tool::StatusJson(VSCleanupStatusReport()));
  ASSERT_NO_THROW(pt::read_json(in, document));
  EXPECT_EQ(vsctest::StatusSchemaViolations(document), "");
  EXPECT_TRUE(document.get_child("processes").empty());
}

TEST(StatusTableTest, ShowsEachProcessWithItsNextAttempt) {
  const std::string table = tool::StatusTable(SampleReport());
  EXPECT_NE(table.find("Tracked: 2 job processes, 2 VMs"), std::string::npos) << table;
  EXPECT_NE(table.find("4 VMs cleaned, 1 failed, 2 skipped as started recently, 3 cleanup "
                       "strings handled"),
            std::string::npos);
  EXPECT_NE(table.find("application APP17 (17:1)"), std::string::npos);
  EXPECT_NE(table.find("application 9:9 (not configured)"), std::string::npos);
  EXPECT_NE(table.find("next attempt  when the process ends"), std::string::npos);
  EXPECT_NE(table.find("failed        2 cleanup attempts, last "), std::string::npos);
  EXPECT_NE(table.find("last failure  no connection to [esx-09]"), std::string::npos);
  EXPECT_NE(table.find("VM [web 01] [6695eb01-f6a4-8304-79aa-97f2502e193f] on [esx-07] cleanup "
                       "[domain]"),
            std::string::npos);
}

TEST(RunLinesTest, OneLinePerVMAndExitOneWhenAnyWasNotCleaned) {
  VSCleanupRunReport report;
  report.accepted = true;
  report.vms.push_back({"h", "a", "g-a", "domain", VSCleanupResult::kCleaned, ""});
  report.vms.push_back({"h", "b", "g-b", "domain", VSCleanupResult::kSkipped, "recently"});
  EXPECT_EQ(tool::RunLines(report),
            "cleaned VM [a] [g-a] on [h] cleanup [domain]\n"
            "skipped VM [b] [g-b] on [h] cleanup [domain]: recently\n");
  EXPECT_EQ(tool::RunExitCode(report), 0);  // skipped: an earlier run cleaned it
  report.vms.push_back({"h", "c", "g-c", "domain", VSCleanupResult::kFailed, "no connection"});
  EXPECT_EQ(tool::RunExitCode(report), 1);
  report.vms.pop_back();
  report.accepted = false;  // settings not loadable, say
  EXPECT_EQ(tool::RunExitCode(report), 1);
}

}  // namespace
