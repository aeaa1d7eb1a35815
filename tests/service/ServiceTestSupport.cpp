#include "ServiceTestSupport.h"

#include <unistd.h>

#include <map>

#include "platform/base/TqProcess.h"
#include "platform/messages/RKField.h"
#include "platform/messages/RKMessageCatalog.h"
#include "protocol/VSCleanupMessages.h"

std::vector<std::string> VSCleanupServiceInspector::RegistryProblems(
    const std::vector<uint32_t>& users) {
  std::vector<std::string> problems;
  auto say = [&](const std::string& what, uint64_t id) {
    problems.push_back(what + " (record " + std::to_string(id) + ")");
  };
  std::map<uint32_t, std::pair<size_t, size_t>> held;  // by uid: records, VMs
  for (uint32_t uid : users) held[uid];
  for (VSCleanupShard& shard : service_.shards) {
    size_t vms = 0;
    size_t byPid = 0;
    for (auto& entry : shard.pidIndex) byPid += entry.second.size();
    if (byPid != shard.records.size()) say("the pid index misses records", 0);
    if (shard.idIndex.size() != shard.records.size()) say("the id index misses records", 0);
    for (auto record = shard.records.begin(); record != shard.records.end(); ++record) {
      if (record->cleaning) say("marked as being cleaned", record->recordId);
      auto byId = shard.idIndex.find(record->recordId);
      if (byId == shard.idIndex.end() || byId->second != record) {
        say("not in the id index", record->recordId);
      }
      for (auto vm = record->vmList.begin(); vm != record->vmList.end(); ++vm) {
        bool indexed = false;
        for (const auto& entry : shard.vmIndex) {
          indexed =
              indexed || (entry.second.first == record->recordId && entry.second.second == vm);
        }
        if (!indexed)
          say("VM " + std::to_string(vm->vmId) + " not in the VM index", record->recordId);
      }
      vms += record->vmList.size();
      ++held[record->uid].first;
      held[record->uid].second += record->vmList.size();
    }
    if (shard.vmIndex.size() != vms) say("the VM index holds VMs no record has", 0);
    if (shard.vmCount != vms) say("the VM count is off", 0);
  }
  for (const auto& user : held) {
    if (!VSCleanupQuotas::Limited(user.first)) continue;
    if (service_.quotas.Processes(user.first) != user.second.first ||
        service_.quotas.VMs(user.first) != user.second.second) {
      problems.push_back("uid " + std::to_string(user.first) + " is counted " +
                         std::to_string(service_.quotas.Processes(user.first)) + " records and " +
                         std::to_string(service_.quotas.VMs(user.first)) + " VMs, holds " +
                         std::to_string(user.second.first) + " and " +
                         std::to_string(user.second.second));
    }
  }
  return problems;
}

namespace vsctest {

using VirtualServer::VSCleanupHandleCleanup;
using VirtualServer::VSCleanupRegisterProcess;
using VirtualServer::VSCleanupRegisterVM;
using VirtualServer::VSCleanupUnregisterProcess;
using VirtualServer::VSCleanupUnregisterVM;

RKMessageBase ProcessRequest(unsigned long tag, uint64_t pid, TQJobID job, uint32_t part1,
                             uint32_t part2, const std::string& name) {
  // The tag must be one the catalog knows, because the namespace and type of the message come from
  // its entry.
  const RKMessageClass* known = RKMessageCatalog::ByTag(tag);
  RKMessageBase request(known->nameSpace, known->type);
  // Which member holds the process fields depends on the tag. The reference points into request,
  // so the setters below fill the message that is returned.
  RKMessageBase& info = RKObject(request, VirtualServer::ProcessInfoMember(tag), true);
  RKSetInt64(info, VSCleanupProcessInfo::kPid, static_cast<long long>(pid));
  RKSetString(info, VSCleanupProcessInfo::kProcessName, name);
  RKSetInt64(info, VSCleanupProcessInfo::kJobId, job);
  RKSetInt64(info, VSCleanupProcessInfo::kAppIdPart1, part1);
  RKSetInt64(info, VSCleanupProcessInfo::kAppIdPart2, part2);
  return request;
}

RKMessageBase VMRequest(unsigned long tag, uint64_t pid, TQJobID job, const std::string& host,
                        const std::string& vmName, const std::string& guid,
                        const std::string& cleanup) {
  // The application parts keep their defaults, 17 and 1, the numbers of the APP17 entry the
  // fixture writes.
  RKMessageBase request = ProcessRequest(tag, pid, job);
  RKMessageBase& vm = RKObject(request, VirtualServer::VMInfoMember(tag), true);
  RKSetString(vm, VSCleanupVMInfo::kVmHost, host);
  RKSetString(vm, VSCleanupVMInfo::kVmName, vmName);
  RKSetString(vm, VSCleanupVMInfo::kVmGuid, guid);
  RKSetString(vm, VSCleanupVMInfo::kVmCleanup, cleanup);
  return request;
}

ServiceFixture::ServiceFixture()
    : service_(std::make_unique<VSCleanupService>()), inspector_(*service_), uid_(getuid()) {
  vscleanup::c_recentCleanupMap.clear();
  root.WriteFile("etc/applications.ini", FakeApplication("APP17", 17, 1, "app17"));
  root.WriteFile("etc/credentials/app17", "[H]\nsUser = u\nsPassword = p\n", 0600);
  int pair[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  serviceEnd_ = std::make_shared<CTqNetwork>();
  serviceEnd_->Adopt(TqFd(pair[0]));
  testEnd_.Adopt(TqFd(pair[1]));
  handle_ = server_.AddSession(serviceEnd_);
  ActAs(static_cast<uint32_t>(getpid()));
}

TqnHandle_t ServiceFixture::OpenSession(uint32_t pid) {
  int pair[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair);
  auto serviceEnd = std::make_shared<CTqNetwork>();
  serviceEnd->Adopt(TqFd(pair[0]));
  TqPeer peer;
  peer.pid = static_cast<pid_t>(pid);
  peer.uid = getuid();
  TqLookupProcess(pid, nullptr, &peer.startTime);
  // The peer is set before AddSession, so the session is never in the server without its sender.
  serviceEnd->SetPeer(peer);
  auto other = std::make_unique<CTqNetwork>();
  other->Adopt(TqFd(pair[1]));
  const TqnHandle_t handle = server_.AddSession(serviceEnd);
  // Storing the other end keeps its socket open; if it closed here, the service's end would see a
  // hang-up.
  std::lock_guard<std::mutex> lock(sessionsMutex_);
  sessions_.emplace_back(handle, std::move(other));
  return handle;
}

// The callback gets a heap copy and the fixture keeps no pointer to it, so freeing it is left to
// the callback and the caller can deliver the same message again.
CUxError ServiceFixture::DeliverOn(TqnHandle_t handle, const RKMessageBase& message) {
  return service_->IncomingMsgXMLCallback(CTqNetworkServer::TQN_CALLBACK_MESSAGE, &server_, handle,
                                          new RKMessageBase(message));
}

ServiceFixture::~ServiceFixture() {
  // The list is read without its mutex, so threads that call OpenSession must have finished by
  // now.
  for (const auto& session : sessions_) server_.RemoveSession(session.first);
  server_.RemoveSession(handle_);
  service_.reset();
  // Cleared after the service is destroyed, so that nothing it adds while stopping reaches the
  // next fixture.
  vscleanup::c_recentCleanupMap.clear();
}

CUxError ServiceFixture::Deliver(const RKMessageBase& message) {
  // Each request comes as if the process it names sent it itself.
  const unsigned long tag = message.getTagID();
  if (tag == VSCleanupRegisterProcess::kTagId || tag == VSCleanupUnregisterProcess::kTagId ||
      tag == VSCleanupRegisterVM::kTagId || tag == VSCleanupUnregisterVM::kTagId) {
    RKMessageBase copy(message);
    ActAs(VSCleanupProcessInfo::Pid(RKObject(copy, VirtualServer::ProcessInfoMember(tag), false)));
  }
  return service_->IncomingMsgXMLCallback(CTqNetworkServer::TQN_CALLBACK_MESSAGE, &server_, handle_,
                                          new RKMessageBase(message));
}

// The sender may differ from the process the request names. It stays set for later requests that
// name none.
CUxError ServiceFixture::DeliverFrom(uint32_t senderPid, const RKMessageBase& message) {
  ActAs(senderPid);
  return service_->IncomingMsgXMLCallback(CTqNetworkServer::TQN_CALLBACK_MESSAGE, &server_, handle_,
                                          new RKMessageBase(message));
}

void ServiceFixture::ActAs(uint32_t pid) {
  // Only single-threaded tests speak for other pids: the peer is written
  // only when it changes.
  const TqPeer& current = serviceEnd_->Peer();
  if (static_cast<uint32_t>(current.pid) == pid && current.uid == uid_ && current.gid == gid_ &&
      current.groups == groups_) {
    return;
  }
  TqPeer peer;
  peer.pid = static_cast<pid_t>(pid);
  peer.uid = uid_;
  peer.gid = gid_;
  peer.groups = groups_;
  TqLookupProcess(pid, nullptr, &peer.startTime);
  serviceEnd_->SetPeer(peer);
}

void ServiceFixture::ActAsUser(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  uid_ = uid;
  gid_ = gid;
  groups_ = std::move(groups);
  ActAs(static_cast<uint32_t>(serviceEnd_->Peer().pid));
}

// A timeout and a lost session look the same to the caller: received stays null and the result is
// empty. Messages on sessions from OpenSession are not read here.
std::unique_ptr<RKMessageBase> ServiceFixture::Reply(int timeoutSeconds) {
  RKMessageBase* received = nullptr;
  bool lost = false;
  testEnd_.ReceiveXMLMessage(nullptr, received, nullptr, 0, timeoutSeconds, lost);
  return std::unique_ptr<RKMessageBase>(received);
}

void ServiceFixture::RegisterProcess(uint64_t pid, TQJobID job, uint32_t part1, uint32_t part2) {
  Deliver(ProcessRequest(VSCleanupRegisterProcess::kTagId, pid, job, part1, part2));
}

void ServiceFixture::RegisterVM(uint64_t pid, TQJobID job, const std::string& name,
                                const std::string& guid, const std::string& cleanup,
                                const std::string& host) {
  Deliver(VMRequest(VSCleanupRegisterVM::kTagId, pid, job, host, name, guid, cleanup));
}

VSCleanupProcessInfo* ServiceFixture::Record(uint32_t pid) {
  auto lock = inspector_.Lock();
  return service_->FindProcess(pid);
}

size_t ServiceFixture::Records() {
  auto lock = inspector_.Lock();
  return inspector_.records().size();
}

}  // namespace vsctest
