// ServiceLoader: the on-demand services of one host, loaded on first use.
//
// A service NAME is the library named by the setting [Library] sLN<NAME>.
// It is opened through TqTrustedFile (a library that others than the host's
// user and root could change is refused) and loaded from that descriptor.
// The library is loaded once, its GetOnDemandSvcLibInstance called once and
// Initialize called once. A library that cannot be loaded is tried again at
// the next launch (the setting may have been fixed); one whose Initialize
// failed stays failed until the host restarts. Thread-safe.
#ifndef TQPLATFORM_HOST_SERVICELOADER_H
#define TQPLATFORM_HOST_SERVICELOADER_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/CUxError.h"
#include "platform/base/TqFd.h"
#include "platform/log/EvDebug.h"
#include "platform/sessions/IOnDemandSvcInterface.h"

class ServiceLoader {
 public:
  ServiceLoader(int argc, char** argv) : argc_(argc), argv_(argv) {}
  ServiceLoader(const ServiceLoader&) = delete;
  ServiceLoader& operator=(const ServiceLoader&) = delete;

  // Loads and initialises |name| if need be, then submits a job to it.
  CUxError Launch(const std::string& name, IOnDemandSvcInterface** service);
  // The running service |name|, or null.
  IOnDemandSvcInterface* Find(const std::string& name);
  // Every running service, in load order.
  std::vector<std::pair<std::string, IOnDemandSvcInterface*>> Running();
  // Every service that was loaded, in load order, those whose Initialize
  // failed included (they get their stop calls too).
  std::vector<std::pair<std::string, IOnDemandSvcInterface*>> Loaded();

  // Whether |name| is a service name: 1 to 64 of A-Z, 0-9 and '_'.
  static bool IsServiceName(const std::string& name);

 private:
  struct Service : IOnDemandSvcApp {
    const std::string& ServiceName() const override { return name; }
    std::string name;
    void* library = nullptr;
    TqFd file;  // the checked file the library was loaded from, kept open
    IOnDemandSvcInterface* instance = nullptr;
    CUxError failure;  // set when Initialize failed
  };

  CUxError Load(const std::string& name, std::unique_ptr<Service>& loaded);

  int argc_;
  char** argv_;
  EvDebug log_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<Service>> services_;
  std::vector<std::string> order_;
};

#endif  // TQPLATFORM_HOST_SERVICELOADER_H
