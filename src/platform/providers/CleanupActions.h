// The cleanup-text grammar the providers share.
//
//   text    := action { ";" action }
//   action  := "snapshot:" NAME    delete the VM's snapshot NAME
//            | "domain"            stop the VM if it runs, then remove it
//            | "volume:" PATH      delete the storage volume at PATH (absolute)
//
// Blanks around actions are ignored; names and paths are taken as written
// up to the next ";". Actions run in order and stop at the first failure.
#ifndef TQPLATFORM_PROVIDERS_CLEANUPACTIONS_H
#define TQPLATFORM_PROVIDERS_CLEANUPACTIONS_H

#include <string>
#include <vector>

struct CleanupAction {
  enum Kind { kSnapshot, kDomain, kVolume } kind;
  std::string argument;  // snapshot name or volume path
};

// Reads |text| into |actions|. False, with |error| saying which action is
// wrong, when any action is unknown or incomplete; nothing is then to be
// done at all.
bool ParseCleanupActions(const std::string& text, std::vector<CleanupAction>& actions,
                         std::string& error);

// Whether |guid| is a UUID: 32 hex digits, either plain or grouped 8-4-4-4-12
// by dashes, in either case.
bool IsUuid(const std::string& guid);

#endif  // TQPLATFORM_PROVIDERS_CLEANUPACTIONS_H
