// A cleanup service under test: a fresh VSCleanupService, a session server
// with one session whose other end the test reads, message builders, and
// the fake provider behind an application "APP17" (17, 1).
#ifndef VSCLEANUP_TESTS_SERVICE_SERVICETESTSUPPORT_H
#define VSCLEANUP_TESTS_SERVICE_SERVICETESTSUPPORT_H

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "platform/base/TqProcess.h"
#include "platform/sessions/CTqNetworkServer.h"
#include "service/VSCleanupService.h"
#include "vscleanup/vscleanup.h"

// The requests, by their short names (the records own the others).
using VirtualServer::VSCleanupHandleCleanup;
using VirtualServer::VSCleanupRegisterProcess;
using VirtualServer::VSCleanupRegisterVM;
using VirtualServer::VSCleanupUnregisterProcess;
using VirtualServer::VSCleanupUnregisterVM;

// Reads and changes the service's private state for tests.
class VSCleanupServiceInspector {
 public:
  explicit VSCleanupServiceInspector(VSCleanupService& service) : service_(service) {}
  // Holds the lock of every shard of the registry while it lives.
  VSCleanupService::AllShards Lock() { return VSCleanupService::AllShards(service_); }
  // The records of every shard, in registration order (Lock() held).
  std::vector<VSCleanupProcessInfo*> records() {
    std::vector<VSCleanupProcessInfo*> all;
    for (VSCleanupShard& shard : service_.shards) {
      for (VSCleanupProcessInfo& record : shard.records) all.push_back(&record);
    }
    std::sort(all.begin(), all.end(),
              [](const VSCleanupProcessInfo* a, const VSCleanupProcessInfo* b) {
                return a->recordId < b->recordId;
              });
    return all;
  }
  uint64_t& maxBackOffDelayHours() { return service_.maxBackOffDelayHours; }
  // The journal's file system: set before Initialize (null: the real one).
  void SetJournalEnv(ITqJournalEnv* env) { service_.journalEnv = env; }
  // Waits until what the journal was handed is on disk.
  CUxError FlushJournal(long timeoutMs) { return service_.journal.Flush(timeoutMs); }
  // Waits until the workers have no cleanup queued or running (the
  // monitor hands them what it finds due once the service was initialised).
  bool WaitForCleanups(long timeoutMs = 10000) { return service_.workers.WaitIdle(timeoutMs); }
  VSCleanupWorkers& workers() { return service_.workers; }
  // Shortens the stop's waits for running cleanups.
  void StopWaits(long lastCleanupsMs, long giveUpMs) {
    service_.lastCleanupsMs = lastCleanupsMs;
    service_.giveUpMs = giveUpMs;
  }
  // What ended sessions left for the monitor to look at.
  size_t PendingSessionEnds() {
    std::lock_guard<std::mutex> lock(service_.sessionsLock);
    return service_.sessionsEnded.size();
  }
  bool monitorRunning() const {
    return service_.monitorThread && service_.monitorThread->joinable();
  }
  // What the registry's indexes, counts, cleaning marks and the quotas of
  // the users it holds say against its records, one line each; empty when
  // all agree and no cleanup is marked as running (Lock() held). The
  // quotas of |users| are looked at even when they hold nothing.
  std::vector<std::string> RegistryProblems(const std::vector<uint32_t>& users = {});

 private:
  VSCleanupService& service_;
};

namespace vsctest {

// A pid that never belongs to a process (beyond the kernel's pid range).
constexpr uint32_t kDeadPid = 99999999;

RKMessageBase ProcessRequest(unsigned long tag, uint64_t pid, TQJobID job, uint32_t part1 = 17,
                             uint32_t part2 = 1, const std::string& name = "job");
RKMessageBase VMRequest(unsigned long tag, uint64_t pid, TQJobID job, const std::string& host,
                        const std::string& vmName, const std::string& guid,
                        const std::string& cleanup);

class ServiceFixture {
 public:
  ServiceFixture();
  ~ServiceFixture();

  VSCleanupService& service() { return *service_; }
  VSCleanupServiceInspector& inspect() { return inspector_; }
  CTqNetworkServer& server() { return server_; }
  TqnHandle_t handle() const { return handle_; }

  // Delivers a copy of |message| as the host would (kind 3), sent by the
  // process the request names (or by the last sender, for requests that
  // name none).
  CUxError Deliver(const RKMessageBase& message);
  // The same, sent by |senderPid|.
  CUxError DeliverFrom(uint32_t senderPid, const RKMessageBase& message);
  // Makes |pid| the sender of what follows (single-threaded tests only).
  void ActAs(uint32_t pid);
  // Makes what follows come from processes of this user (this test's own
  // uid until told otherwise); |groups| are its supplementary groups.
  void ActAsUser(uid_t uid, gid_t gid = 0, std::vector<gid_t> groups = {});
  // Another session, whose sender is |pid| for good: for threads that
  // speak for different processes at once. Thread-safe.
  TqnHandle_t OpenSession(uint32_t pid);
  CUxError DeliverOn(TqnHandle_t handle, const RKMessageBase& message);
  // The next message the service sent on the session, or null.
  std::unique_ptr<RKMessageBase> Reply(int timeoutSeconds = 5);

  void RegisterProcess(uint64_t pid, TQJobID job, uint32_t part1 = 17, uint32_t part2 = 1);
  void RegisterVM(uint64_t pid, TQJobID job, const std::string& name, const std::string& guid,
                  const std::string& cleanup = "snapshot:s", const std::string& host = "H");
  VSCleanupProcessInfo* Record(uint32_t pid);
  size_t Records();

  ScopedAgentRoot root;
  CapturingLog log;
  FakeProvider provider;

 private:
  std::unique_ptr<VSCleanupService> service_;
  VSCleanupServiceInspector inspector_;
  CTqNetworkServer server_;
  std::shared_ptr<CTqNetwork> serviceEnd_;
  CTqNetwork testEnd_;
  TqnHandle_t handle_;
  uid_t uid_;
  gid_t gid_ = 0;
  std::vector<gid_t> groups_;
  std::mutex sessionsMutex_;
  std::vector<std::pair<TqnHandle_t, std::unique_ptr<CTqNetwork>>> sessions_;  // other ends
};

// A service of its own beside the fixture's, with one session whose sender
// is this test process.
class SecondService {
 public:
  SecondService() : service_(std::make_unique<VSCleanupService>()), inspector_(*service_) {
    int pair[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
    auto end = std::make_shared<CTqNetwork>();
    end->Adopt(TqFd(pair[0]));
    other_.Adopt(TqFd(pair[1]));
    TqPeer peer;
    peer.pid = getpid();
    peer.uid = getuid();
    TqLookupProcess(static_cast<uint32_t>(getpid()), nullptr, &peer.startTime);
    end->SetPeer(peer);
    handle_ = server_.AddSession(end);
  }
  ~SecondService() { server_.RemoveSession(handle_); }

  VSCleanupService& service() { return *service_; }
  VSCleanupServiceInspector& inspect() { return inspector_; }
  void Deliver(const RKMessageBase& message) {
    service_->IncomingMsgXMLCallback(CTqNetworkServer::TQN_CALLBACK_MESSAGE, &server_, handle_,
                                     new RKMessageBase(message));
  }

 private:
  std::unique_ptr<VSCleanupService> service_;
  VSCleanupServiceInspector inspector_;
  CTqNetworkServer server_;
  CTqNetwork other_;
  TqnHandle_t handle_;
};

}  // namespace vsctest

#endif  // VSCLEANUP_TESTS_SERVICE_SERVICETESTSUPPORT_H
