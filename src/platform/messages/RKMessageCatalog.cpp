/*
 * Answers class lookups by linear scan over one constant table, and computes a tag arithmetically
 * without consulting that table.
 */
#include "platform/messages/RKMessageCatalog.h"

#include <iterator>

namespace {

// Number pairs and tags must each stay unique, since a scan stops at the first match. The XML
// decoder refuses a message whose tag and numbers disagree with a row here, so adding or changing
// one alters which messages it accepts.
const RKMessageClass kClasses[] = {
    {9, 57, 0x09000039ul, "RKSession::LaunchOnDemandServiceDetails"},
    {9, 60, 167507846ul, "RKSession::LaunchOnDemandServiceReq"},
    {9, 61, 0x0900003Dul, "RKSession::AttachOnDemandServiceReq"},
    {9, 62, 0x0900003Eul, "RKSession::AttachOnDemandServiceResp"},
    {9, 258, 150995202ul, "RKSession::DisconnectReq"},
    {9, 259, 0x09000103ul, "RKSession::DisconnectResp"},
    {22, 422, 385007143ul, "Bex::GenericResp"},
    {26, 141, 444668950ul, "VirtualServer::VSCleanupProcessInfo"},
    {26, 142, 437566444ul, "VirtualServer::VSCleanupVMInfo"},
    {26, 143, 437877285ul, "VirtualServer::VSCleanupRegisterProcess"},
    {26, 144, 450933804ul, "VirtualServer::VSCleanupUnregisterProcess"},
    {26, 145, 436910369ul, "VirtualServer::VSCleanupRegisterVM"},
    {26, 146, 436934330ul, "VirtualServer::VSCleanupUnregisterVM"},
    {26, 147, 449250677ul, "VirtualServer::VSCleanupHandleCleanup"},
    {26, 150, 0x1A000096ul, "VirtualServer::VSCleanupStatusRequest"},
    {26, 151, 0x1A000097ul, "VirtualServer::VSCleanupStatusProcess"},
    {26, 152, 0x1A000098ul, "VirtualServer::VSCleanupStatusSummary"},
    {26, 153, 0x1A000099ul, "VirtualServer::VSCleanupRunCleanup"},
    {26, 154, 0x1A00009Aul, "VirtualServer::VSCleanupRunOutcome"},
    {26, 155, 0x1A00009Bul, "VirtualServer::VSCleanupRunDone"},
    {26, 156, 0x1A00009Cul, "VirtualServer::VSCleanupRunAction"},
};

}  // namespace

// The result points into the static table, so it stays valid and must not be freed.
const RKMessageClass* RKMessageCatalog::ByNumbers(int nameSpace, int type) {
  for (const RKMessageClass& entry : kClasses) {
    if (entry.nameSpace == nameSpace && entry.type == type) return &entry;
  }
  return nullptr;
}

const RKMessageClass* RKMessageCatalog::ByTag(unsigned long tagId) {
  for (const RKMessageClass& entry : kClasses) {
    if (entry.tagId == tagId) return &entry;
  }
  return nullptr;
}

// Listed classes may differ: (9, 60) gives 0x0900003C here, but its row holds 167507846, so try
// ByNumbers first.
unsigned long RKMessageCatalog::DefaultTag(int nameSpace, int type) {
  // The masks keep either number out of the other's bits: (9, 258) gives 0x09000102. Higher bits
  // are dropped, so namespaces 9 and 265 share tags.
  return (static_cast<unsigned long>(static_cast<uint32_t>(nameSpace) & 0xFFu) << 24) |
         (static_cast<uint32_t>(type) & 0xFFFFFFu);
}
