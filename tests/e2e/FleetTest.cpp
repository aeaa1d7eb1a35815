// A farm of three agents on one machine: three platform roots, each with
// its own host and agent name, sharing a real three-member etcd cluster
// (lease 2 s, takeover grace 2 s). Each agent's command provider appends
// "host|name|guid|job|cleanup" to <root>/cleaned for every VM it cleans,
// so across the roots every VM must appear exactly once.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "E2ESupport.h"
#include "EtcdCluster.h"
#include "FleetAgent.h"
#include "platform/fleet/TqFleetLayout.h"

namespace {

using vsctest::EtcdCluster;
using vsctest::WaitFor;

const TqFleetLayout kLayout("/vscleanup/v1");

using Agent = vsctest::FleetAgent;

class FleetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!vsctest::HaveEtcd()) GTEST_SKIP() << "no etcd server or fleet module";
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    cluster_ = std::make_unique<EtcdCluster>(3);
    for (const char* name : {"a", "b", "c"}) {
      agents_.push_back(std::make_unique<Agent>(name, cluster_->Endpoints()));
    }
  }
  void TearDown() override {
    agents_.clear();
    cluster_.reset();
  }
  Agent& A() { return *agents_[0]; }
  Agent& B() { return *agents_[1]; }
  Agent& C() { return *agents_[2]; }

  // Every agent alive in the store.
  bool AllAlive(int timeoutMs = 15000) {
    return WaitFor(
        [&] {
          for (auto& agent : agents_) {
            bool found = false;
            for (const TqFleetKeyValue& kv : cluster_->List(kLayout.Alive(agent->Name()))) {
              found = found || kv.key == kLayout.Alive(agent->Name());
            }
            if (!found) return false;
          }
          return true;
        },
        timeoutMs);
  }
  size_t StoredVms(const std::string& agent) {
    size_t vms = 0;
    for (const TqFleetKeyValue& kv : cluster_->List(kLayout.Records(agent))) {
      vms += kv.key.find("/vms/") != std::string::npos;
    }
    return vms;
  }
  // Every VM cleaned anywhere, one line each.
  std::vector<std::string> CleanedEverywhere() {
    std::vector<std::string> all;
    for (auto& agent : agents_) {
      for (const std::string& line : agent->Cleaned()) all.push_back(line);
    }
    std::sort(all.begin(), all.end());
    return all;
  }
  static std::set<std::string> Expected(int job, int vms, const std::string& cleanup = "domain") {
    std::set<std::string> lines;
    for (int v = 0; v < vms; ++v) {
      const std::string id = std::to_string(job) + "-" + std::to_string(v);
      lines.insert("esx-07|vm" + id + "|g" + id + "|" + std::to_string(job) + "|" + cleanup);
    }
    return lines;
  }
  void StartAll() {
    ASSERT_TRUE(cluster_->Start()) << cluster_->LastError();
    for (auto& agent : agents_) ASSERT_TRUE(agent->StartHost()) << agent->Name();
    ASSERT_TRUE(AllAlive()) << A().Log().substr(0, 4000);
  }

  std::unique_ptr<EtcdCluster> cluster_;
  std::vector<std::unique_ptr<Agent>> agents_;
};

// A's host and jobs die for good: within lease + grace one of B and C (they
// race for the claim) cleans each VM once, and A's keys are gone.
TEST_F(FleetTest, ADeadAgentsVMsAreCleanedOnceByAPeer) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  ASSERT_GT(A().StartJob(11, 3), 0);
  ASSERT_GT(A().StartJob(12, 2), 0);
  ASSERT_TRUE(WaitFor([&] { return StoredVms("a") == 5; }, 10000)) << StoredVms("a");
  const auto killed = std::chrono::steady_clock::now();
  A().KillAll();
  ASSERT_TRUE(WaitFor([&] { return CleanedEverywhere().size() >= 5; }, 15000))
      << CleanedEverywhere().size();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();
  EXPECT_LT(seconds, 2 + 2 + 4) << "lease + grace and the cleanups";
  ASSERT_TRUE(WaitFor([&] { return cluster_->List(kLayout.Agent("a")).empty(); }, 10000));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::set<std::string> expected = Expected(11, 3);
  for (const std::string& line : Expected(12, 2)) expected.insert(line);
  const std::vector<std::string> cleaned = CleanedEverywhere();
  EXPECT_EQ(cleaned.size(), expected.size());
  EXPECT_EQ(std::set<std::string>(cleaned.begin(), cleaned.end()), expected);
  EXPECT_TRUE(A().Cleaned().empty());
  EXPECT_TRUE(cluster_->List(kLayout.Claim("a")).empty());
  EXPECT_FALSE(cluster_->List(kLayout.Summary("a")).empty());

  int status = -1;
  const std::string json = B().Tool({"status", "--fleet", "--json"}, &status);
  EXPECT_EQ(status, 0) << json;
  EXPECT_NE(json.find("\"name\": \"a\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"vms\": 5, \"records_left\": 0"), std::string::npos) << json;
  const std::string table = C().Tool({"status", "--fleet"}, &status);
  EXPECT_NE(table.find("agent b: alive since"), std::string::npos) << table;
  EXPECT_NE(table.find("5 VMs cleaned"), std::string::npos) << table;
}

// The winner dies mid-takeover: the other peer finishes, and no VM is
// cleaned twice (a cleanup in flight dies with its host).
TEST_F(FleetTest, AWinnerKilledMidTakeoverIsFinishedByTheOther) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  for (int job = 0; job < 8; ++job) ASSERT_GT(A().StartJob(20 + job, 1, "snapshot:slow"), 0);
  ASSERT_TRUE(WaitFor([&] { return StoredVms("a") == 8; }, 10000));
  A().KillAll();
  std::string winner;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const TqFleetKeyValue& kv : cluster_->List(kLayout.Claim("a"))) {
          TqFleetLayout::Fields fields;
          if (TqFleetLayout::Parse(kv.value, fields)) winner = fields["agent"];
        }
        return !winner.empty();
      },
      15000));
  Agent& first = winner == "b" ? B() : C();
  Agent& second = winner == "b" ? C() : B();
  // With 8 slow VMs and many workers, every one is in flight now.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  first.KillHost();
  ASSERT_TRUE(WaitFor([&] { return CleanedEverywhere().size() >= 8; }, 20000))
      << CleanedEverywhere().size();
  ASSERT_TRUE(WaitFor([&] { return cluster_->List(kLayout.Agent("a")).empty(); }, 10000));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::set<std::string> expected;
  for (int job = 0; job < 8; ++job) {
    for (const std::string& line : Expected(20 + job, 1, "snapshot:slow")) expected.insert(line);
  }
  const std::vector<std::string> cleaned = CleanedEverywhere();
  EXPECT_EQ(cleaned.size(), 8u) << "first " << first.Name() << ": " << first.Cleaned().size()
                                << "\n"
                                << first.Log() << "\nsecond:\n"
                                << second.Log();
  EXPECT_EQ(std::set<std::string>(cleaned.begin(), cleaned.end()), expected);
  EXPECT_EQ(second.Cleaned().size(), 8u - first.Cleaned().size());
}

// A's host comes back before the grace ends: nothing is cleaned, by anyone.
TEST_F(FleetTest, AnAgentBackBeforeTheGraceKeepsItsJobs) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  ASSERT_GT(A().StartJob(31, 2), 0);
  ASSERT_TRUE(WaitFor([&] { return StoredVms("a") == 2; }, 10000));
  A().KillHost();  // the job lives on
  ASSERT_TRUE(A().StartHost());
  ASSERT_TRUE(A().Read("log/agent.log").find("Fleet: agent a in") != std::string::npos);
  std::this_thread::sleep_for(std::chrono::seconds(7));
  EXPECT_TRUE(CleanedEverywhere().empty());
  EXPECT_EQ(StoredVms("a"), 2u);
  EXPECT_TRUE(cluster_->List(kLayout.Claim("a")).empty());
}

// A comes back after a peer cleaned its VMs: it drops them without
// cleaning them again and says so, once per job.
TEST_F(FleetTest, AnAgentBackAfterATakeoverCleansNothingTwice) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  ASSERT_GT(A().StartJob(41, 2), 0);
  ASSERT_GT(A().StartJob(42, 1), 0);
  ASSERT_TRUE(WaitFor([&] { return StoredVms("a") == 3; }, 10000));
  A().KillAll();
  ASSERT_TRUE(WaitFor([&] { return CleanedEverywhere().size() >= 3; }, 15000));
  ASSERT_TRUE(WaitFor([&] { return cluster_->List(kLayout.Agent("a")).empty(); }, 10000));
  ASSERT_TRUE(A().StartHost());
  ASSERT_TRUE(WaitFor(
      [&] {
        return A().Log().find("VMs of job 41 were cleaned by agent ") != std::string::npos &&
               A().Log().find("VMs of job 42 were cleaned by agent ") != std::string::npos;
      },
      15000))
      << A().Log();
  EXPECT_NE(A().Log().find("while this agent was unreachable for "), std::string::npos);
  std::this_thread::sleep_for(std::chrono::seconds(6));  // a monitor walk: nothing to clean
  EXPECT_TRUE(A().Cleaned().empty()) << A().Log();
  EXPECT_EQ(CleanedEverywhere().size(), 3u);
  EXPECT_TRUE(cluster_->List(kLayout.Cleaned("a")).empty());
  int status = -1;
  const std::string table = A().Tool({"status"}, &status);
  EXPECT_NE(table.find("Tracked: 0 job processes, 0 VMs"), std::string::npos) << table;
}

// The etcd leader is killed during a takeover: it finishes all the same.
TEST_F(FleetTest, TheLeaderKilledDuringATakeover) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  for (int job = 0; job < 6; ++job) ASSERT_GT(A().StartJob(50 + job, 1, "snapshot:slow"), 0);
  ASSERT_TRUE(WaitFor([&] { return StoredVms("a") == 6; }, 10000));
  A().KillAll();
  ASSERT_TRUE(WaitFor([&] { return !cluster_->List(kLayout.Claim("a")).empty(); }, 15000));
  int leader = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        leader = cluster_->Leader();
        return leader >= 0;
      },
      10000));
  cluster_->Kill(static_cast<size_t>(leader));
  ASSERT_TRUE(WaitFor([&] { return CleanedEverywhere().size() >= 6; }, 30000))
      << CleanedEverywhere().size();
  ASSERT_TRUE(WaitFor([&] { return cluster_->List(kLayout.Agent("a")).empty(); }, 15000));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::vector<std::string> cleaned = CleanedEverywhere();
  EXPECT_EQ(std::set<std::string>(cleaned.begin(), cleaned.end()).size(), cleaned.size());
  EXPECT_EQ(cleaned.size(), 6u);
}

// etcd is down when A starts and while its jobs register: A tracks and
// cleans locally, then writes its registry once etcd is there.
TEST_F(FleetTest, EtcdDownAtStartTheAgentWorksLocallyAndCatchesUp) {
  ASSERT_TRUE(A().StartHost());
  const pid_t dying = A().StartJob(61, 2);
  ASSERT_GT(dying, 0);
  ASSERT_GT(A().StartJob(62, 3), 0);
  kill(dying, SIGKILL);
  waitpid(dying, nullptr, 0);
  // Never in the store: A's own to clean, at once.
  ASSERT_TRUE(WaitFor([&] { return A().Cleaned().size() == 2; }, 10000)) << A().Log();
  ASSERT_TRUE(cluster_->Start()) << cluster_->LastError();
  ASSERT_TRUE(WaitFor([&] { return StoredVms("a") == 3; }, 15000)) << StoredVms("a");
  EXPECT_NE(A().Log().find("answers again"), std::string::npos);
  EXPECT_EQ(A().Cleaned().size(), 2u);
}

// A member stopped (SIGSTOP) holds its connections and answers nothing:
// the agents go on through the others, nobody is taken for dead.
TEST_F(FleetTest, APausedMemberIsPassedBy) {
  ASSERT_NO_FATAL_FAILURE(StartAll());
  ASSERT_GT(A().StartJob(71, 1), 0);
  ASSERT_TRUE(WaitFor([&] { return StoredVms("a") == 1; }, 10000));
  cluster_->Pause(0);
  ASSERT_GT(A().StartJob(72, 2), 0);
  ASSERT_TRUE(WaitFor([&] { return StoredVms("a") == 3; }, 15000)) << StoredVms("a");
  std::this_thread::sleep_for(std::chrono::seconds(6));
  EXPECT_TRUE(CleanedEverywhere().empty());
  EXPECT_TRUE(cluster_->List(kLayout.Claim("a")).empty());
  EXPECT_TRUE(AllAlive(1000));
  cluster_->Resume(0);
}

// Wrong credentials and TLS against a plain member are refused with a
// line that says so.
TEST_F(FleetTest, WrongCredentialsOrTlsAreRefusedWithALine) {
  ASSERT_TRUE(cluster_->Start()) << cluster_->LastError();
  int status = -1;
  cluster_->Ctl("user add root:rootpw", &status);
  ASSERT_EQ(status, 0);
  cluster_->Ctl("auth enable", &status);
  ASSERT_EQ(status, 0);
  Agent wrong("w", cluster_->Endpoints(), "sCredentialsFile = etcd\n");
  wrong.Write("etc/credentials/etcd", "[etcd]\nsUser = root\nsPassword = nottheone\n", 0600);
  std::string out = wrong.Tool({"config", "check", "--connect"}, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("authentication failed"), std::string::npos) << out;
  EXPECT_EQ(out.find("nottheone"), std::string::npos) << out;
  wrong.Write("etc/credentials/etcd", "[etcd]\nsUser = root\nsPassword = rootpw\n", 0600);
  out = wrong.Tool({"config", "check", "--connect"}, &status);
  EXPECT_NE(out.find("may write its keys and the takeover keys"), std::string::npos) << out;

  Agent tls("t", "https://" + cluster_->Endpoint(0));
  out = tls.Tool({"config", "check", "--connect"}, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("fleet: etcd"), std::string::npos) << out;
  // A password is never sent in the clear to another machine.
  Agent far("f", "etcd.example.org:2379", "sCredentialsFile = etcd\n");
  far.Write("etc/credentials/etcd", "[etcd]\nsUser = root\nsPassword = rootpw\n", 0600);
  out = far.Tool({"config", "check"}, &status);
  EXPECT_NE(out.find("a password goes only over TLS"), std::string::npos) << out;
  cluster_->Ctl("--user root:rootpw auth disable");
}

}  // namespace
