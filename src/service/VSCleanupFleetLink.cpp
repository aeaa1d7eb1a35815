// The service's side of the fleet: joining the farm at start, what the
// fleet may ask of the registry, and whether a record may be cleaned.
#include <mutex>

#include "platform/fleet/TqFleetModule.h"
#include "platform/fleet/TqFleetSettings.h"
#include "service/VSCleanupJournal.h"
#include "service/VSCleanupService.h"

using VMFields = VirtualServer::VSCleanupVMInfo;
using ProcessFields = VirtualServer::VSCleanupProcessInfo;

namespace {

constexpr char kStartFleet[] = "void VSCleanupService::StartFleet()";

std::mutex g_factoryMutex;
VSCleanupService::FleetStoreFactory g_factory;

}  // namespace

// What the fleet asks of the registry, on the fleet's threads.
class VSCleanupService::FleetLink final : public VSCleanupFleetOwner {
 public:
  explicit FleetLink(VSCleanupService& service) : service_(service) {}

  void WithSnapshot(const std::function<void(const std::vector<std::string>&)>& take) override {
    AllShards locked(service_);
    take(service_.SnapshotLocked());
  }

  bool ForgetCleaned(uint64_t recordId, const std::vector<uint64_t>& vmIds, bool recordDone,
                     TQJobID& job) override {
    for (VSCleanupShard& shard : service_.shards) {
      TqCriticalSectionLock lock(shard.lock);
      RecordIt record = shard.FindById(recordId);
      if (record == shard.records.end()) continue;
      // Nothing the farm knows of is cleaned here before this ran, so no
      // cleanup of the record runs; should one, it is left to finish.
      if (record->cleaning) return false;
      job = ProcessFields::JobId(*record);
      // As if a cleanup of these VMs had ended: each is erased and journaled.
      CleanupWork work;
      work.recordId = recordId;
      work.taken = vmIds;
      record = service_.FinishCleanup(shard, work);
      if (record != shard.records.end() && recordDone && record->vmList.empty()) {
        service_.EraseRecord(shard, record);
      }
      return true;
    }
    return false;
  }

 private:
  VSCleanupService& service_;
};

void VSCleanupService::SetFleetStoreFactoryForTesting(FleetStoreFactory factory) {
  std::lock_guard<std::mutex> lock(g_factoryMutex);
  g_factory = std::move(factory);
}

void VSCleanupService::StartFleet() {
  TqFleetSettings settings;
  CUxError error = TqFleetSettings::Load(settings);
  if (error.IsError()) {
    log.Error(kStartFleet, "Fleet mode is off: %s", error.Message().c_str());
    return;
  }
  if (!settings.configured) return;
  std::string why;
  std::unique_ptr<ITqFleetStore> store;
  {
    std::lock_guard<std::mutex> lock(g_factoryMutex);
    store = g_factory ? g_factory(settings.connection, why)
                      : TqFleetModule::Open(settings.connection, why);
  }
  if (!store) {
    log.Error(kStartFleet, "Fleet mode is off: %s", why.c_str());
    return;
  }
  std::vector<uint64_t> stored;
  {
    AllShards locked(*this);
    for (VSCleanupShard& shard : shards) {
      for (const VSCleanupProcessInfo& record : shard.records) stored.push_back(record.recordId);
    }
  }
  VSCleanupFleet::Options options;
  options.settings = std::move(settings);
  options.maxBackOffHours = maxBackOffDelayHours;
  fleetLink = std::make_unique<FleetLink>(*this);
  fleet = std::make_unique<VSCleanupFleet>(std::move(options), std::move(store), *fleetLink);
  fleet->Start(stored);
}

bool VSCleanupService::FleetAllows(const VSCleanupProcessInfo& record) {
  return !fleet || fleet->MayClean(record.recordId);
}
