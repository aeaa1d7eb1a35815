// The cleanup-text grammar the providers share.
//
//   text    := action { ";" action }
//   action  := "snapshot:" NAME    delete the VM's snapshot NAME
//            | "revert:" NAME      revert the VM to its snapshot NAME, which
//                                  stays; the VM runs, is paused or is off
//                                  as it was when the snapshot was taken
//            | "domain"            stop the VM if it runs, then remove it
//            | "volume:" PATH      delete the storage volume at PATH (absolute)
//
// Blanks around actions are ignored; names and paths are taken as written
// up to the next ";". Actions run in order and stop at the first failure.
// What no longer exists counts as cleaned, except for revert: a snapshot to
// revert to that is missing (or whose VM is) is a failure.
#ifndef TQPLATFORM_PROVIDERS_CLEANUPACTIONS_H
#define TQPLATFORM_PROVIDERS_CLEANUPACTIONS_H

#include <string>
#include <vector>

struct CleanupAction {
  enum Kind { kSnapshot, kRevert, kDomain, kVolume } kind;
  std::string argument;  // snapshot name or volume path
  std::string text;      // the action as written, blanks trimmed
};

// Reads |text| into |actions|. False, with |error| saying which action is
// wrong, when any action is unknown or incomplete; nothing is then to be
// done at all.
bool ParseCleanupActions(const std::string& text, std::vector<CleanupAction>& actions,
                         std::string& error);

// Whether |guid| is a UUID: 32 hex digits, either plain or grouped 8-4-4-4-12
// by dashes, in either case.
bool IsUuid(const std::string& guid);

// Why the provider of instance type |type| cannot clean a VM with this
// |guid| and |cleanupText|, as far as that is known before anything is
// opened or run: a text the grammar does not read (every provider), a GUID
// that is no UUID (libvirt, which looks the domain up by it). Empty when
// both will do. The providers refuse a VM by this very check, and so does
// anyone who wants to know up front (vscleanup watch).
std::string CleanupTargetProblem(const std::string& type, const std::string& guid,
                                 const std::string& cleanupText);

#endif  // TQPLATFORM_PROVIDERS_CLEANUPACTIONS_H
