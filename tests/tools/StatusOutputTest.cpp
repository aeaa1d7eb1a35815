// What vscleanup status and run print: the JSON document read back against
// its documented schema, the table, and the run lines with their exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <set>
#include <sstream>

#include "StatusSchema.h"
#include "tools/RunCommand.h"
#include "tools/StatusCommand.h"

namespace {

namespace pt = boost::property_tree;

// Builds the report that the JSON and table tests share, with values chosen so that the two
// processes take opposite branches: the first has a known application, two VMs, no failure and a
// cleanup under way; the second has no application id text, no VMs, two failed attempts and a
// cleanup still waiting. The tests compare against these literals, so a changed value here has to
// change in their expectations too.
VSCleanupStatusReport SampleReport() {
  VSCleanupStatusReport report;
  // Four cleaned includes the one gone already, so the JSON shows 4 while the table shows 4 - 1 =
  // 3 cleaned and 1 gone already.
  report.vmsCleaned = 4;
  report.vmsGoneAlready = 1;
  report.vmsFailed = 1;
  report.vmsSkipped = 2;
  report.cleanupStrings = 3;
  report.startedAt = 1700000000;
  report.takenAt = 1700000500;
  report.maxBackOffHours = 4;
  VSCleanupProcessStatus running;
  running.pid = 4242;
  running.processName = "job \"runner\"\n\xff";  // quote, newline, a byte that is not UTF-8
  // Negative and far outside 32 bits, though still within int64_t, so a printer or reader that
  // narrows the job id or drops its sign fails the test.
  running.jobId = -9000000000000000000LL;
  running.appIdPart1 = 17;
  running.appIdPart2 = 1;
  running.appIdStr = "APP17";
  running.registeredAt = 1700000100;
  running.vms.push_back({"esx-07", "web 01", "6695eb01-f6a4-8304-79aa-97f2502e193f", "domain"});
  // The last two bytes are valid UTF-8 for one accented letter and must come through unchanged,
  // unlike the lone 0xff in the process name above.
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
  // Two minutes of back-off after the last attempt: 1700000400 + 2 * 60 = 1700000520.
  failing.nextAttempt = 1700000520;
  failing.lastFailure = "no connection to [esx-09]";
  // The first is being cleaned, the second waits for a worker.
  running.cleaning = VSCleanupProcessStatus::Cleaning::kRunning;
  running.cleaningSince = 1700000450;
  // Has to come after the VMs were added, since it takes the first of them. The waiting process
  // gets no such VM, which is what makes its cleaning.vm null in the JSON.
  running.cleaningVm = running.vms[0];
  failing.cleaning = VSCleanupProcessStatus::Cleaning::kWaiting;
  failing.cleaningSince = 1700000480;
  report.cleanupsRunning = 1;
  report.cleanupsWaiting = 1;
  report.cleanupWorkers = 8;
  // The list holds copies, so both processes must be complete by now; a later change to the locals
  // would not reach the report. The tests rely on this order, index 0 running and index 1 failing.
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
  EXPECT_EQ(document.get<uint64_t>("counters.vms_cleaned"), 4u);  // gone already included
  EXPECT_EQ(document.get<uint64_t>("counters.vms_gone_already"), 1u);
  EXPECT_EQ(document.get<uint64_t>("counters.vms_skipped_recent"), 2u);
  EXPECT_EQ(document.get<uint64_t>("counters.cleanup_strings"), 3u);
  std::vector<pt::ptree> processes;
  // The property tree keeps a JSON array as children with empty keys, which cannot be looked up by
  // name, so they are copied in order into a vector to be indexed.
  for (const auto& entry : document.get_child("processes")) processes.push_back(entry.second);
  ASSERT_EQ(processes.size(), 2u);
  const pt::ptree& running = processes[0];
  // The stray byte 0xff comes back as the character U+00FF, which is c3 bf in UTF-8; the quote and
  // the newline survive because the printer escaped them.
  EXPECT_EQ(running.get<std::string>("process_name"), "job \"runner\"\n\xc3\xbf");
  EXPECT_EQ(running.get<int64_t>("job_id"), -9000000000000000000LL);
  EXPECT_EQ(running.get<std::string>("app.id"), "APP17");
  // The property tree stores scalars as plain text, so a JSON null reads back as the string
  // "null".
  EXPECT_EQ(running.get<std::string>("next_attempt"), "null");
  EXPECT_EQ(running.get<std::string>("next_attempt_when"), "process_ends");
  std::vector<pt::ptree> vms;
  for (const auto& entry : running.get_child("vms")) vms.push_back(entry.second);
  ASSERT_EQ(vms.size(), 2u);
  EXPECT_EQ(vms[0].get<std::string>("name"), "web 01");
  EXPECT_EQ(vms[1].get<std::string>("cleanup"), "snapshot:caf\xc3\xa9");
  EXPECT_EQ(running.get<std::string>("cleaning.state"), "running");
  EXPECT_EQ(running.get<int64_t>("cleaning.since"), 1700000450);
  // The dotted path descends through nested objects, so this passes only if cleaning.vm is an
  // object, here the copy of the first VM.
  EXPECT_EQ(running.get<std::string>("cleaning.vm.host"), "esx-07");
  EXPECT_EQ(running.get<std::string>("cleaning.vm.name"), "web 01");
  EXPECT_EQ(document.get<int>("cleanups.running"), 1);
  EXPECT_EQ(document.get<int>("cleanups.waiting"), 1);
  EXPECT_EQ(document.get<int>("cleanups.workers"), 8);
  const pt::ptree& failing = processes[1];
  EXPECT_EQ(failing.get<std::string>("cleaning.state"), "waiting");
  EXPECT_EQ(failing.get<std::string>("cleaning.vm"), "null");
  EXPECT_EQ(failing.get<std::string>("app.id"), "null");
  EXPECT_EQ(failing.get<int>("failed_attempts"), 2);
  EXPECT_EQ(failing.get<int64_t>("next_attempt"), 1700000520);
  EXPECT_EQ(failing.get<std::string>("next_attempt_when"), "at_time");
  EXPECT_EQ(failing.get<std::string>("last_failure"), "no connection to [esx-09]");
  // get_child throws when the member is missing, so this asks for a list that is present and
  // empty, not for an absent one.
  EXPECT_TRUE(failing.get_child("vms").empty());
}

TEST(StatusJsonTest, AnEmptyRegistryIsAValidDocument) {
  pt::ptree document;
  std::istringstream in(tool::StatusJson(VSCleanupStatusReport()));
  ASSERT_NO_THROW(pt::read_json(in, document));
  EXPECT_EQ(vsctest::StatusSchemaViolations(document), "");
  EXPECT_TRUE(document.get_child("processes").empty());
  EXPECT_EQ(document.get<int>("cleanups.running"), 0);
}

TEST(StatusTableTest, ShowsEachProcessWithItsNextAttempt) {
  const std::string table = tool::StatusTable(SampleReport());
  // The VMs are counted over all processes: two of the first and none of the second.
  EXPECT_NE(table.find("Tracked: 2 job processes, 2 VMs"), std::string::npos) << table;
  // The counter of cleaned VMs holds the ones gone already; the table
  // shows them apart.
  EXPECT_NE(table.find("3 VMs cleaned, 1 gone already, 1 failed, 2 skipped as started recently, "
                       "3 cleanup strings handled"),
            std::string::npos)
      << table;
  EXPECT_NE(table.find("application APP17 (17:1)"), std::string::npos);
  EXPECT_NE(table.find("application 9:9 (not configured)"), std::string::npos);
  EXPECT_NE(table.find("next attempt  when the process ends"), std::string::npos);
  // The expected text stops before the time, so the test does not depend on how the moment is
  // formatted. The "since" checks below end early in the same way.
  EXPECT_NE(table.find("failed        2 cleanup attempts, last "), std::string::npos);
  EXPECT_NE(table.find("last failure  no connection to [esx-09]"), std::string::npos);
  EXPECT_NE(table.find("VM [web 01] [6695eb01-f6a4-8304-79aa-97f2502e193f] on [esx-07] cleanup "
                       "[domain]"),
            std::string::npos);
  EXPECT_NE(table.find("Cleaning now: 1 running, 1 waiting (8 workers)"), std::string::npos);
  EXPECT_NE(table.find("  cleaning      VM [web 01] on [esx-07] since "), std::string::npos);
  EXPECT_NE(table.find("  cleaning      waiting for a worker since "), std::string::npos);
}

// What a job registered is its own text: in the table it may neither end a
// line, forge one, reach the terminal as a control sequence, nor (a NUL)
// cut off everything printed after it.
TEST(StatusTableTest, JobTextsCannotForgeLinesOrCutTheTable) {
  VSCleanupStatusReport report = SampleReport();
  // A reference into the report, so that the edits below change what is printed; a copy would
  // leave the sample texts in place.
  VSCleanupProcessStatus& job = report.processes[0];
  // The explicit length keeps the NUL in the string; built from the bare literal it would end at
  // "evil".
  job.processName = std::string("evil\0", 5) + "\x1b[2J";
  job.vms[0].vmName = "a\nprocess 1 (init), job 0, application ROOT (0:0)";
  job.vms[1].vmCleanup = std::string("x\0y", 3);
  // The literal is split because a hex escape takes every hex digit that follows: written in one
  // piece, the 1 would be read as part of \x9b.
  report.processes[1].lastFailure =
      "bad\r\x9b"
      "1m";
  const std::string table = tool::StatusTable(report);
  for (const char c : table) {
    // Without the cast, a platform with signed char would see bytes from 0x80 up as negative and
    // report valid UTF-8 as control bytes.
    EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n')
        << "control byte " << static_cast<int>(static_cast<unsigned char>(c)) << " in\n"
        << table;
  }
  // The leading newline limits the search to the start of a line. The forged words themselves do
  // appear in the table, but after a written-out backslash and n, as a check below confirms.
  EXPECT_EQ(table.find("\nprocess 1 "), std::string::npos) << table;
  // This process is printed after the NULs of the first one, so finding it shows that the table
  // was not cut off there.
  EXPECT_NE(table.find("process 4343 (gone)"), std::string::npos) << table;
  EXPECT_NE(table.find("VM [a\\nprocess 1 (init), job 0"), std::string::npos) << table;
  EXPECT_NE(table.find("cleanup [x\\x00y]"), std::string::npos) << table;
  EXPECT_NE(table.find("(evil\\x00\\x1b[2J)"), std::string::npos) << table;
}

// Makes the outcome of one VM on host "h". The guid is derived from the name, so a hostile name
// shows up twice in a printed line. goneAlready and the actions keep their defaults, and tests
// that need them set them afterwards.
VSCleanupVMOutcome Outcome(const std::string& name, VSCleanupResult result,
                           const std::string& reason = "", const std::string& cleanup = "domain") {
  VSCleanupVMOutcome outcome;
  outcome.vmHost = "h";
  outcome.vmName = name;
  outcome.vmGuid = "g-" + name;
  outcome.vmCleanup = cleanup;
  outcome.result = result;
  outcome.reason = reason;
  return outcome;
}

TEST(RunLinesTest, OneLinePerVMAndExitOneWhenAnyWasNotCleaned) {
  VSCleanupRunReport report;
  report.accepted = true;
  report.vms.push_back(Outcome("a", VSCleanupResult::kCleaned));
  report.vms.push_back(Outcome("b", VSCleanupResult::kSkipped, "recently"));
  VSCleanupVMOutcome gone = Outcome("c", VSCleanupResult::kCleaned);
  gone.goneAlready = true;
  report.vms.push_back(gone);
  // Checks the whole text, so the order of the VMs counts, as does the reason, which follows a
  // colon only where there is one. "failed" is padded with an extra blank elsewhere to line up
  // with "cleaned" and "skipped".
  EXPECT_EQ(tool::RunLines(report),
            "cleaned VM [a] [g-a] on [h] cleanup [domain]\n"
            "skipped VM [b] [g-b] on [h] cleanup [domain]: recently\n"
            "gone already VM [c] [g-c] on [h] cleanup [domain]\n");
  // Skipped: an earlier run cleaned it; gone already: nothing was there.
  EXPECT_EQ(tool::RunExitCode(report), 0);
  report.vms.push_back(Outcome("d", VSCleanupResult::kFailed, "no connection"));
  EXPECT_EQ(tool::RunExitCode(report), 1);
  // Takes the failed VM out again, so that the exit code 1 below can come only from the run not
  // being accepted.
  report.vms.pop_back();
  report.accepted = false;  // settings not loadable, say
  EXPECT_EQ(tool::RunExitCode(report), 1);
}

// A text of several actions shows what each came to; one whose actions all
// found nothing is simply gone already.
TEST(RunLinesTest, ShowsEachActionOfATextOfSeveral) {
  using A = VSCleanupActionResult;
  VSCleanupRunReport report;
  report.accepted = true;
  VSCleanupVMOutcome mixed =
      Outcome("a", VSCleanupResult::kCleaned, "", "revert:clean;snapshot:job");
  // One action did something and the other found nothing, so the VM as a whole counts as cleaned
  // and goneAlready stays unset.
  mixed.actions = {{"revert:clean", A::kCleaned}, {"snapshot:job", A::kGoneAlready}};
  VSCleanupVMOutcome failed =
      Outcome("b", VSCleanupResult::kFailed, "no snapshot", "revert:gone;domain");
  // The first action failed and the second was not run; the line must name both, so that a reader
  // sees what is still left to do.
  failed.actions = {{"revert:gone", A::kFailed}, {"domain", A::kNotRun}};
  VSCleanupVMOutcome gone = Outcome("c", VSCleanupResult::kCleaned, "", "snapshot:x;domain");
  gone.goneAlready = true;
  // The actions are filled in here too, yet the expected line has no parentheses: "gone already"
  // covers them all.
  gone.actions = {{"snapshot:x", A::kGoneAlready}, {"domain", A::kGoneAlready}};
  report.vms = {mixed, failed, gone};
  EXPECT_EQ(tool::RunLines(report),
            "cleaned VM [a] [g-a] on [h] cleanup [revert:clean;snapshot:job] (revert:clean "
            "cleaned; snapshot:job gone already)\n"
            "failed  VM [b] [g-b] on [h] cleanup [revert:gone;domain] (revert:gone failed; domain "
            "not run): no snapshot\n"
            "gone already VM [c] [g-c] on [h] cleanup [snapshot:x;domain]\n");
}

// The texts come from the cleanup string and the hypervisor: as in the
// status table, none may end the line, forge another or reach the terminal
// as a control sequence.
TEST(RunLinesTest, TextsCannotForgeLinesOrReachTheTerminal) {
  VSCleanupRunReport report;
  report.accepted = true;
  VSCleanupVMOutcome evil =
      Outcome("\x1b]0;owned\a\x1b[2J", VSCleanupResult::kFailed,
              "bad\ncleaned VM [forged] [x] on [h] cleanup [domain]", std::string("snap\0shot", 9));
  evil.vmHost =
      "h\r\x9b"
      "1m";
  // The names of the actions are printed as well, so they need the same escaping as the VM's own
  // texts.
  evil.actions = {{"a\nb", VSCleanupActionResult::kFailed}, {"c", VSCleanupActionResult::kNotRun}};
  report.vms = {evil};
  const std::string lines = tool::RunLines(report);
  // One VM must give exactly one line, although its reason and an action name both contain
  // newlines.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  for (const char c : lines) {
    EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\n')
        << "control byte " << static_cast<int>(static_cast<unsigned char>(c)) << " in " << lines;
  }
  // The double backslashes stand for one printed backslash: ESC appears as the four characters
  // \x1b. The exact text also pins the byte 0x9b, which the loop above lets through because it is
  // not below 0x20.
  EXPECT_EQ(lines,
            "failed  VM [\\x1b]0;owned\\x07\\x1b[2J] [g-\\x1b]0;owned\\x07\\x1b[2J] on "
            "[h\\r\\x9b1m] cleanup [snap\\x00shot] (a\\nb failed; c not run): "
            "bad\\ncleaned VM [forged] [x] on [h] cleanup [domain]\n");
}

}  // namespace
