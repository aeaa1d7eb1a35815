// The C interface (vscleanup_c.h) over VSCleanupClient.
//
// A handle is a client, a lock that serialises the calls on it, the text of
// the last failure, and what the handle registered: the job and
// application of its process and the GUIDs of its VMs, so that
// unregistering something it never registered is a failure the caller
// hears of, not a request the service quietly ignores. Nothing thrown
// crosses the interface.
#include <unistd.h>

#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>

#include "platform/log/EvEscape.h"
#include "platform/log/EvLogTap.h"
#include "vscleanup/VSCleanupClient.h"
#include "vscleanup/VSCleanupStatus.h"
#include "vscleanup/vscleanup_c.h"

struct vsc_client {
  std::mutex lock;
  VSCleanupClient client;
  std::string error;
  // Set instead of |error| when there was no memory for that.
  const char* fixedError = nullptr;

  pid_t owner = getpid();  // the process whose registrations these are
  bool registered = false;
  int64_t jobId = 0;
  unsigned int appIdPart1 = 0;
  unsigned int appIdPart2 = 0;
  std::unordered_map<std::string, size_t> vms;  // GUID -> VMs registered with it

  // In a child of fork(): the registrations are the parent's (the client
  // lets go of them the same way).
  void LeaveParentsState() {
    const pid_t self = getpid();
    if (self == owner) return;
    owner = self;
    registered = false;
    vms.clear();
  }
};

namespace {

// The error text is one line whatever it quotes: control characters and
// bytes that are not UTF-8 are escaped as the log escapes them.
int Fail(vsc_client& handle, int status, const std::string& text) {
  handle.error = EvEscape(text);
  return status;
}

// A caller's value as an error text quotes it: at most 128 bytes of it.
std::string Quote(const std::string& value) {
  constexpr size_t kMaxQuoted = 128;
  if (value.size() <= kMaxQuoted) return value;
  size_t cut = kMaxQuoted;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return value.substr(0, cut) + "...";
}

// |what| failed after the client had connected: the client could not reach
// the service again (the host went away), or the session failed. The
// reason is the session's, else the client's last error line.
int RequestFailed(vsc_client& handle, const EvLogTap& tap, const std::string& what) {
  if (!handle.client.ConnectFailure().empty()) {
    return Fail(
        handle, VSC_ERR_CONNECT,
        what + ": the cleanup service cannot be reached again: " + handle.client.ConnectFailure());
  }
  std::string reason = handle.client.SessionFailure();
  if (reason.empty()) reason = tap.LastError();
  return Fail(handle, VSC_ERR_SESSION, reason.empty() ? what : what + ": " + reason);
}

// Connects the client unless it is connected; VSC_OK or the failure.
int Connected(vsc_client& handle, const EvLogTap& tap) {
  if (handle.client.Connect()) return VSC_OK;
  std::string reason = handle.client.ConnectFailure();
  if (reason.empty()) reason = tap.LastError();
  return Fail(handle, VSC_ERR_CONNECT, "cannot reach the cleanup service: " + reason);
}

// Runs |body| on |client| under its lock with a fresh error text; a throw
// becomes a result.
template <typename Body>
int Call(vsc_client* client, Body body) {
  if (client == nullptr) return VSC_ERR_ARGUMENT;
  std::lock_guard<std::mutex> guard(client->lock);
  client->error.clear();
  client->fixedError = nullptr;
  try {
    client->LeaveParentsState();
    EvLogTap tap;
    return body(*client, tap);
  } catch (const std::bad_alloc&) {
    client->error.clear();
    client->fixedError = "out of memory";
    return VSC_ERR_NO_MEMORY;
  } catch (const std::exception& e) {
    // Nothing else is thrown on purpose; whatever was is a failure of the
    // session the call was using.
    try {
      client->error = std::string("unexpected failure: ") + e.what();
    } catch (const std::exception&) {
      client->fixedError = "unexpected failure";
    }
    return VSC_ERR_SESSION;
  }
}

// Null and empty VM texts are refused before anything is sent: the service
// could never clean a VM without all four.
int CheckVM(vsc_client& handle, const char* host, const char* name, const char* guid,
            const char* cleanup) {
  const struct {
    const char* text;
    const char* what;
  } texts[] = {{host, "host"}, {name, "name"}, {guid, "guid"}, {cleanup, "cleanup text"}};
  for (const auto& text : texts) {
    if (text.text == nullptr) {
      return Fail(handle, VSC_ERR_ARGUMENT, std::string("the VM's ") + text.what + " is null");
    }
    if (text.text[0] == '\0') {
      return Fail(handle, VSC_ERR_ARGUMENT, std::string("the VM's ") + text.what + " is empty");
    }
  }
  return VSC_OK;
}

std::string DescribeVM(const VSCleanupVMOutcome& vm) {
  return "VM [" + Quote(vm.vmName) + "] [" + Quote(vm.vmGuid) + "] on [" + Quote(vm.vmHost) +
         "] cleanup [" + Quote(vm.vmCleanup) + "]";
}

}  // namespace

extern "C" vsc_client* vsc_client_new(void) {
  try {
    return new vsc_client();
  } catch (const std::exception&) {
    return nullptr;
  }
}

extern "C" void vsc_client_free(vsc_client* client) { delete client; }

extern "C" int vsc_client_connect(vsc_client* client) {
  return Call(client, [](vsc_client& handle, EvLogTap& tap) { return Connected(handle, tap); });
}

extern "C" int vsc_client_register_process(vsc_client* client, int64_t job_id,
                                           unsigned int app_id_part1, unsigned int app_id_part2) {
  return Call(client, [&](vsc_client& handle, EvLogTap& tap) {
    if (handle.registered) {
      return Fail(handle, VSC_ERR_STATE,
                  "this client has registered the process already (job " +
                      std::to_string(handle.jobId) + ")");
    }
    const int connected = Connected(handle, tap);
    if (connected != VSC_OK) return connected;
    if (!handle.client.RegisterProcess(job_id, app_id_part1, app_id_part2)) {
      return RequestFailed(handle, tap, "the registration of the process was not sent");
    }
    handle.registered = true;
    handle.jobId = job_id;
    handle.appIdPart1 = app_id_part1;
    handle.appIdPart2 = app_id_part2;
    return static_cast<int>(VSC_OK);
  });
}

extern "C" int vsc_client_unregister_process(vsc_client* client) {
  return Call(client, [](vsc_client& handle, EvLogTap& tap) {
    if (!handle.registered) {
      return Fail(handle, VSC_ERR_STATE, "no process is registered on this client");
    }
    const int connected = Connected(handle, tap);
    if (connected != VSC_OK) return connected;
    if (!handle.client.UnregisterProcess(handle.jobId, handle.appIdPart1, handle.appIdPart2)) {
      return RequestFailed(handle, tap, "the unregistration of the process was not sent");
    }
    handle.registered = false;
    handle.vms.clear();
    return static_cast<int>(VSC_OK);
  });
}

extern "C" int vsc_client_register_vm(vsc_client* client, const char* host, const char* name,
                                      const char* guid, const char* cleanup) {
  return Call(client, [&](vsc_client& handle, EvLogTap& tap) {
    const int checked = CheckVM(handle, host, name, guid, cleanup);
    if (checked != VSC_OK) return checked;
    if (!handle.registered) {
      return Fail(handle, VSC_ERR_STATE,
                  "no process is registered on this client: register it before its VMs");
    }
    // Room first: a registration the handle could not remember would make
    // its unregistration fail.
    size_t& count = handle.vms[guid];
    if (!handle.client.RegisterVM(host, name, guid, cleanup)) {
      if (count == 0) handle.vms.erase(guid);
      return RequestFailed(handle, tap,
                           "the registration of VM [" + Quote(name) + "] was not sent");
    }
    ++count;
    return static_cast<int>(VSC_OK);
  });
}

extern "C" int vsc_client_unregister_vm(vsc_client* client, const char* host, const char* name,
                                        const char* guid, const char* cleanup) {
  return Call(client, [&](vsc_client& handle, EvLogTap& tap) {
    const int checked = CheckVM(handle, host, name, guid, cleanup);
    if (checked != VSC_OK) return checked;
    if (!handle.registered) {
      return Fail(handle, VSC_ERR_STATE, "no process is registered on this client");
    }
    auto known = handle.vms.find(guid);
    if (known == handle.vms.end() || known->second == 0) {
      return Fail(handle, VSC_ERR_STATE,
                  "no VM with GUID [" + Quote(guid) + "] is registered on this client");
    }
    if (!handle.client.UnregisterVM(host, name, guid, cleanup)) {
      return RequestFailed(handle, tap,
                           "the unregistration of VM [" + Quote(name) + "] was not sent");
    }
    // The service forgets every VM of the process with this GUID.
    handle.vms.erase(known);
    return static_cast<int>(VSC_OK);
  });
}

extern "C" int vsc_client_handle_cleanup_string(vsc_client* client, const char* cleanup_string) {
  return Call(client, [&](vsc_client& handle, EvLogTap& tap) {
    if (cleanup_string == nullptr) {
      return Fail(handle, VSC_ERR_ARGUMENT, "the cleanup string is null");
    }
    const int connected = Connected(handle, tap);
    if (connected != VSC_OK) return connected;
    VSCleanupRunReport report;
    if (!handle.client.RunCleanupString(cleanup_string, report)) {
      return RequestFailed(handle, tap, "the cleanup string's answer did not come");
    }
    if (!report.accepted) {
      return Fail(handle, VSC_ERR_CLEANUP, "the cleanup string was not run: " + report.reason);
    }
    if (report.AllCleaned()) return static_cast<int>(VSC_OK);
    size_t failed = 0;
    const VSCleanupVMOutcome* first = nullptr;
    for (const VSCleanupVMOutcome& vm : report.vms) {
      if (vm.result != VSCleanupResult::kFailed) continue;
      if (first == nullptr) first = &vm;
      ++failed;
    }
    std::string text = DescribeVM(*first) + " was not cleaned: " + first->reason;
    if (failed > 1) text += " (and " + std::to_string(failed - 1) + " more VMs)";
    return Fail(handle, VSC_ERR_CLEANUP, std::move(text));
  });
}

extern "C" const char* vsc_client_error(const vsc_client* client) {
  if (client == nullptr) return "no client (null handle)";
  return client->fixedError != nullptr ? client->fixedError : client->error.c_str();
}

extern "C" const char* vsc_status_name(int status) {
  switch (status) {
    case VSC_OK:
      return "VSC_OK";
    case VSC_ERR_ARGUMENT:
      return "VSC_ERR_ARGUMENT";
    case VSC_ERR_STATE:
      return "VSC_ERR_STATE";
    case VSC_ERR_CONNECT:
      return "VSC_ERR_CONNECT";
    case VSC_ERR_SESSION:
      return "VSC_ERR_SESSION";
    case VSC_ERR_CLEANUP:
      return "VSC_ERR_CLEANUP";
    case VSC_ERR_NO_MEMORY:
      return "VSC_ERR_NO_MEMORY";
  }
  return "unknown status";
}
