// IVMInfo: a VM information provider, the platform's door to one kind of
// hypervisor.
//
// Objects come from IVMInfo::CreateObject for an instance type and go back
// through IVMInfo::DeleteObject. Providers are found in a registry keyed by
// the instance type's name. A name nobody registered is looked for as a
// provider module (VMInfoModules.h: <libdir>/tqagent/providers/NAME.so),
// loaded on that first request and registering itself, so only processes
// that clean VMs load hypervisor libraries; tests add their own providers
// through VMInfoRegistry. An object is used by one thread at a time. Every
// int result is non-zero for success.
#ifndef TQPLATFORM_IVMINFO_H
#define TQPLATFORM_IVMINFO_H

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "platform/appmgr/VMInfoTypes.h"
#include "platform/base/TqExport.h"

class TQ_EXPORT IVMInfo {
 public:
  // A new provider for |type|, or null (with an error line) when no
  // provider has that name and no module for it loads.
  static IVMInfo* CreateObject(const VirtualServerInstanceType& type);
  // Destroys an object made by CreateObject. Null is ignored.
  static void DeleteObject(IVMInfo* object);

  virtual int Init(int flags) = 0;
  virtual int Uninit(int flags) = 0;
  // Connects to |server| with a user name and password. |credentials| are
  // all credentials of the application.
  virtual int Connect(const std::string& server, const std::string& user,
                      const std::string& password,
                      const std::list<SHostCredentials>& credentials) = 0;
  virtual int Disconnect() = 0;
  // Cleans what |context|'s cleanup text names on the VM it names, and
  // says in |context|.steps what each step found (see SCleanupStep).
  virtual int CleanupMountedVM(MountCtx& context) = 0;
  // The instance type name the provider serves.
  virtual const char* TypeName() const = 0;
  // Whether the last Connect or CleanupMountedVM failed because the host
  // did not answer in time (a provider that cannot tell says false).
  virtual bool LastCallTimedOut() const { return false; }
  // The faults in the application's provider options and in the hosts of
  // its |credentials| that would make Init or Connect refuse, found by the
  // code those run but without opening or running anything; empty when
  // there are none (the default, for providers without options).
  virtual std::vector<SOptionProblem> CheckOptions(const std::list<SHostCredentials>& credentials);

 protected:
  virtual ~IVMInfo();
};

// Makes a provider for the instance type it is registered under.
using IVMInfoFactory = std::function<IVMInfo*(const VirtualServerInstanceType&)>;

class TQ_EXPORT VMInfoRegistry {
 public:
  // Registers (or replaces) the factory for |name|. Thread-safe.
  static void Register(const std::string& name, IVMInfoFactory factory);
  static void Unregister(const std::string& name);
  // Every provider there is: registered, or with a module to load.
  static std::vector<std::string> Names();
};

#endif  // TQPLATFORM_IVMINFO_H
