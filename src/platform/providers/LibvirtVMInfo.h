// LibvirtVMInfo: the VM provider for hypervisors that libvirt reaches
// (instance type "libvirt").
//
// Connect takes no server (nothing is opened: an application without
// credentials names no host, and each VM's host is connected for it), or a
// libvirt URI (a server text holding "://"), which must pass the checks of
// LibvirtUri.h (the option "allowTestFiles" = 1 lets the test driver open
// files), or a bare host name, which the application option
// "uriTemplate" turns into a URI (default: the host's system instance over
// libssh2, host keys checked against the "knownHosts" file, by default
// <etc>/known_hosts). The user name and the password are answered once each
// to libvirt's credential questions; an unknown host key is refused unless
// the option "trustOnFirstUse" is "1". A dead host is noticed by keepalive
// (options "keepaliveInterval", default 5 s, and "keepaliveCount", 3); an
// open that gets no answer is given up after "connectTimeoutSeconds"
// (default 60), its thread left to close whatever the open brings. When
// the application lists its hosts (HostAllowlist.h), a server outside the
// list is refused before anything is opened (a URI that names a socket
// stands for no host there: only a pattern spelling it whole allows it).
//
// The template must name {host} and may use {user} and {knownHosts}, no
// other placeholder.
//
// CleanupMountedVM cleans what the cleanup text names (CleanupActions.h) on
// the domain whose UUID is the VM's GUID, and tells for each action whether
// it did something or found nothing to do. Something that no longer exists
// counts as cleaned; a snapshot to revert to must exist. Outcomes follow
// libvirt's error codes, never texts. libvirt's own error printing is off;
// its errors go to the platform log, escaped, cut to a bounded length and
// with the password masked.
#ifndef TQPLATFORM_PROVIDERS_LIBVIRTVMINFO_H
#define TQPLATFORM_PROVIDERS_LIBVIRTVMINFO_H

#include <libvirt/libvirt.h>

#include <string>

#include "platform/appmgr/IVMInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/providers/CleanupActions.h"

class LibvirtVMInfo final : public IVMInfo {
 public:
  explicit LibvirtVMInfo(const VirtualServerInstanceType& type);
  ~LibvirtVMInfo() override;

  int Init(int flags) override;
  int Uninit(int flags) override;
  int Connect(const std::string& server, const std::string& user, const std::string& password,
              const std::list<SHostCredentials>& credentials) override;
  int Disconnect() override;
  int CleanupMountedVM(MountCtx& context) override;
  const char* TypeName() const override { return "libvirt"; }

  std::vector<SOptionProblem> CheckOptions(const std::list<SHostCredentials>& credentials) override;

  // The URI to open for |server|, with |host| its host part ("" for a URI
  // that names none), or "" with |why| set when it is refused.
  std::string UriFor(const std::string& server, const std::string& user, std::string& host,
                     std::string& why) const;

 private:
  using Result = SCleanupStep::Result;

  Result RunAction(const CleanupAction& action, virDomainPtr& domain, bool& domainGone,
                   const MountCtx& context);
  Result DeleteSnapshot(virDomainPtr domain, const std::string& name, const MountCtx& context);
  Result RevertToSnapshot(virDomainPtr domain, const std::string& name, const MountCtx& context);
  Result RemoveDomain(virDomainPtr domain, const MountCtx& context);
  Result DeleteVolume(const std::string& path, const MountCtx& context);
  void LogFailure(const char* what, const MountCtx& context);

  VirtualServerInstanceType type_;
  EvDebug log_;
  virConnectPtr connection_ = nullptr;
  std::string server_;
  std::string password_;  // while connected: masked out of libvirt's error texts
};

#endif  // TQPLATFORM_PROVIDERS_LIBVIRTVMINFO_H
