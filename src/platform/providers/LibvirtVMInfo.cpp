#include "platform/providers/LibvirtVMInfo.h"

#include <libvirt/virterror.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "platform/base/TqNumber.h"
#include "platform/providers/HostAllowlist.h"
#include "platform/providers/LibvirtUri.h"
#include "platform/providers/ProviderText.h"
#include "platform/settings/TqPaths.h"

namespace {

constexpr char kConnect[] =
    "virtual int LibvirtVMInfo::Connect(const string&, const string&, const string&, const "
    "list<SHostCredentials>&)";
constexpr char kCleanup[] = "virtual int LibvirtVMInfo::CleanupMountedVM(MountCtx&)";
constexpr char kDefaultTemplate[] =
    "qemu+libssh2://{user}{host}/system?known_hosts={knownHosts}&sshauth=password";

// Written under call_once in Init, which also makes the write visible to every thread that reads
// it there afterwards.
bool g_libvirtReady = false;

// The error is still stored per thread, which is where LastError finds it.
void Silence(void*, virErrorPtr) {}

// Process-wide libvirt set-up: initialise, silence its printing, and run its
// event loop (which keepalive needs) on a thread of its own.
void InitLibvirtOnce() {
  if (virInitialize() < 0) return;
  virSetErrorFunc(nullptr, Silence);
  // The event loop must be registered before the first connection is opened, or keepalive has
  // nothing to run on. If registering fails, the provider still counts as ready, only without the
  // loop.
  if (virEventRegisterDefaultImpl() == 0) {
    std::thread([] {
      for (;;) {
        // The 100 ms pause keeps a lasting error from spinning a core.
        if (virEventRunDefaultImpl() < 0) usleep(100 * 1000);
      }
    }).detach();
  }
  g_libvirtReady = true;
}

// libvirt's last error of this thread, fit for one log line: its messages
// may quote what a driver read (a file's content) or a URI, so the text is
// escaped, cut short and has the password masked.
std::string LastError(const std::string& password) {
  // Later libvirt calls on this thread can reset the error, so this function has to run before any
  // of them.
  const int code = virGetLastErrorCode();
  const char* message = virGetLastErrorMessage();
  std::string text = message != nullptr ? message : "";
  // Masking comes before cutting, because a cut through the middle of the password would leave a
  // part that no longer matches.
  MaskSecret(text, password);
  return "libvirt error " + std::to_string(code) + ": " + CutForLog(text);
}

// A colon passes, so kvm1.example:22 is accepted. Characters such as / @ ? and % do not, so the
// name cannot add a user, path or query to the template it is put into.
bool IsHostName(const std::string& host) {
  if (host.empty() || host.size() > 253 || host[0] == '-' || host[0] == '.') return false;
  for (unsigned char c : host) {
    const bool letterOrDigit =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letterOrDigit && c != '-' && c != '.' && c != '_' && c != ':') return false;
  }
  return true;
}

// The match is exact, so "True" or "on" counts as false.
bool Truthy(const std::string& value) { return value == "1" || value == "true" || value == "yes"; }

void Replace(std::string& text, const std::string& key, const std::string& value) {
  // The search resumes behind the inserted value, so a value that contains the key is not expanded
  // again and the loop ends.
  for (size_t at = text.find(key); at != std::string::npos;
       at = text.find(key, at + value.size())) {
    text.replace(at, key.size(), value);
  }
}

constexpr char kTemplatePlaceholders[] = "{user}, {host} and {knownHosts}";

// Why |uriTemplate| cannot make a host's URI: it must put the host in
// ({host}), or every host's credentials would go to one fixed URI, and it
// may hold no placeholder but the three known ones (a misspelt one would
// stay in the URI as it is).
std::string TemplateProblem(const std::string& uriTemplate) {
  static const std::set<std::string> known = {"{user}", "{host}", "{knownHosts}"};
  for (size_t open = uriTemplate.find('{'); open != std::string::npos;
       open = uriTemplate.find('{', open + 1)) {
    const size_t close = uriTemplate.find('}', open);
    const std::string placeholder =
        uriTemplate.substr(open, close == std::string::npos ? std::string::npos : close - open + 1);
    if (known.count(placeholder) == 0) {
      return "unknown placeholder " + placeholder + " (known: " + kTemplatePlaceholders + ")";
    }
  }
  if (uriTemplate.find("{host}") == std::string::npos) {
    return "no {host}: every bare host name would be sent to the same URI";
  }
  return "";
}

std::string KnownHostsFile(const VirtualServerInstanceType& type) {
  return type.Option("knownHosts", TqPaths::EtcDir() + "/known_hosts");
}

// Why the template's hosts cannot be connected to for want of their keys:
// it reads the known-hosts file, the file does not exist and unknown host
// keys are refused, so every host key is one.
std::string KnownHostsProblem(const VirtualServerInstanceType& type) {
  if (type.Option("uriTemplate", kDefaultTemplate).find("{knownHosts}") == std::string::npos ||
      Truthy(type.Option("trustOnFirstUse"))) {
    return "";
  }
  const std::string file = KnownHostsFile(type);
  struct stat info {};
  if (stat(file.c_str(), &info) == 0 || errno != ENOENT) return "";
  return "the known hosts file " + file +
         " does not exist: every host key is unknown and refused (add the hosts' keys to it, or "
         "set opt.trustOnFirstUse = 1 to accept them on first use)";
}

// Shared between Connect and the callback during an open: the answers to give and what the
// callback learned. refusedHostKey is read after the open has failed, to explain why.
struct AuthState {
  std::string user;
  std::string password;
  int passwordAsks = 0;
  bool trustOnFirstUse = false;
  bool refusedHostKey = false;
};

// The answers must come from malloc, because libvirt takes them over and releases them with free.
char* Copy(const std::string& text) { return strdup(text.c_str()); }

// Answers libvirt's credential questions: the user name, the password once
// (a second ask means it was wrong), and host-key questions only when the
// application trusts keys on first use.
int AnswerCredentials(virConnectCredentialPtr credentials, unsigned int count, void* data) {
  // data is the AuthState that Connect placed in virConnectAuth. Returning -1 for one question
  // gives up the whole request, even when earlier questions were answered.
  auto* state = static_cast<AuthState*>(data);
  for (unsigned int i = 0; i < count; ++i) {
    virConnectCredential& question = credentials[i];
    char* answer = nullptr;
    switch (question.type) {
      case VIR_CRED_AUTHNAME:
        if (state->user.empty()) return -1;
        answer = Copy(state->user);
        break;
      case VIR_CRED_PASSPHRASE:
        // The count rises before the test: the first ask makes it 1 and is answered, the second
        // makes it 2 and ends the attempt. An empty password fails at the first ask.
        if (++state->passwordAsks > 1 || state->password.empty()) return -1;
        answer = Copy(state->password);
        break;
      case VIR_CRED_ECHOPROMPT:
      case VIR_CRED_NOECHOPROMPT:
        if (!state->trustOnFirstUse) {
          state->refusedHostKey = true;
          return -1;
        }
        answer = Copy("y");
        break;
      default:
        return -1;
    }
    if (answer == nullptr) return -1;
    question.result = answer;
    question.resultlen = static_cast<unsigned int>(std::strlen(answer));
  }
  return 0;
}

int OptionNumber(const VirtualServerInstanceType& type, const char* key, int fallback) {
  int value = fallback;
  // The fallback is returned whenever parsing fails, so it does not matter what a failed parse
  // leaves in value.
  return TqParseNumber(type.Option(key), value, 1, 3600) ? value : fallback;
}

// Opens given up on whose thread still waits for its host: each holds a
// thread and a socket until the host answers or hangs up.
constexpr int kMostAbandonedOpens = 32;
std::atomic<int> g_abandonedOpens{0};

// One virConnectOpenAuth, run on a thread of its own: libvirt has no time
// limit for an open (keepalive starts only once it is open), and a host
// that takes the connection and never answers would hold the caller for
// ever. The caller waits a bounded time; when it gives up, the thread closes
// whatever the open brings once it ends.
struct PendingOpen {
  std::string uri;
  AuthState state;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;
  virConnectPtr connection = nullptr;
  std::string error;  // libvirt's error when it failed, masked

  void Run() {
    auto open = [&](unsigned int flags) {
      state.passwordAsks = 0;
      int questions[] = {VIR_CRED_AUTHNAME, VIR_CRED_PASSPHRASE, VIR_CRED_ECHOPROMPT,
                         VIR_CRED_NOECHOPROMPT};
      virConnectAuth auth{questions, sizeof questions / sizeof questions[0], AnswerCredentials,
                          &state};
      return virConnectOpenAuth(uri.c_str(), &auth, flags);
    };
    virConnectPtr opened = open(VIR_CONNECT_NO_ALIASES);
    // Drivers opened in this process (the test driver) refuse the flag. It
    // changes nothing for our URIs: aliases never match a name holding
    // "://", and every URI opened here holds it.
    if (opened == nullptr && virGetLastErrorCode() == VIR_ERR_INVALID_ARG) opened = open(0);
    std::string failure = opened == nullptr ? LastError(state.password) : "";
    if (!state.password.empty()) explicit_bzero(&state.password[0], state.password.size());
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
    if (abandoned) {
      if (opened != nullptr) virConnectClose(opened);
      g_abandonedOpens.fetch_sub(1);
      return;
    }
    connection = opened;
    error = std::move(failure);
    done.notify_all();
  }
};

}  // namespace

LibvirtVMInfo::LibvirtVMInfo(const VirtualServerInstanceType& type) : type_(type) {}

LibvirtVMInfo::~LibvirtVMInfo() { Disconnect(); }

int LibvirtVMInfo::Init(int) {
  // The set-up is shared by all instances in the process. A failed virInitialize is not tried
  // again, so later Init calls return 0 as well.
  static std::once_flag once;
  std::call_once(once, InitLibvirtOnce);
  if (!g_libvirtReady)
    log_.Error("virtual int LibvirtVMInfo::Init(int)", "libvirt failed to initialise");
  return g_libvirtReady ? 1 : 0;
}

int LibvirtVMInfo::Uninit(int) {
  Disconnect();
  return 1;
}

std::string LibvirtVMInfo::UriFor(const std::string& server, const std::string& user,
                                  std::string& host, std::string& why) const {
  if (LooksLikeUri(server)) {
    const std::string uri = NormalizeLibvirtUri(server);
    if (!CheckLibvirtUri(uri, Truthy(type_.Option("allowTestFiles")), host, why)) return "";
    return uri;
  }
  if (!IsHostName(server)) {
    why = "\"" + CutForLog(server) + "\" is not a host name";
    return "";
  }
  std::string uri = type_.Option("uriTemplate", kDefaultTemplate);
  const std::string wrong = TemplateProblem(uri);
  if (!wrong.empty()) {
    why = "the application's opt.uriTemplate has " + wrong;
    return "";
  }
  host = server;
  Replace(uri, "{user}", user.empty() ? "" : PercentEncode(user, false) + "@");
  Replace(uri, "{host}", server);
  Replace(uri, "{knownHosts}",
          PercentEncode(type_.Option("knownHosts", TqPaths::EtcDir() + "/known_hosts"), true));
  return uri;
}

int LibvirtVMInfo::Connect(const std::string& server, const std::string& user,
                           const std::string& password, const std::list<SHostCredentials>&) {
  Disconnect();
  if (server.empty()) {
    // No host named (an application without credentials): nothing to open
    // yet; every VM's own host is connected when it is cleaned.
    server_.clear();
    log_.Debug(kConnect, "No host to connect to yet");
    return 1;
  }
  std::string host;
  std::string why;
  const std::string uri = UriFor(server, user, host, why);
  if (uri.empty()) {
    log_.Error(kConnect, "Refusing to connect to [%s]: %s", CutForLog(server).c_str(), why.c_str());
    return 0;
  }
  // A socket named in the URI is where libvirt connects, and any user of
  // that machine may have made it; libvirt hands the credentials to whatever
  // answers there. Such a URI stands for no host: only a pattern that spells
  // it whole allows it.
  const std::string opened = LooksLikeUri(server) ? uri : server;
  const bool ownSocket = LooksLikeUri(server) && NamesSocket(uri);
  const HostAllowlist allowed(type_);
  if (!allowed.Allows(opened, ownSocket ? opened : host)) {
    log_.Error(kConnect,
               "Refusing to connect to [%s]: host [%s] is not one the application's credentials "
               "may go to (opt.allowedHosts = %s)%s",
               CutForLog(server).c_str(),
               ownSocket      ? "(a socket of its own)"
               : host.empty() ? "localhost"
                              : host.c_str(),
               CutForLog(allowed.Text()).c_str(),
               ownSocket ? "; a URI that names a socket is allowed only by a pattern that spells "
                           "it whole"
                         : "");
    return 0;
  }
  password_ = password;
  std::string shownUri = uri;  // for log lines
  MaskSecret(shownUri, password_);
  if (g_abandonedOpens.load() >= kMostAbandonedOpens) {
    log_.Error(kConnect,
               "Not connecting to [%s]: %d earlier connections still wait for hosts that did not "
               "answer",
               shownUri.c_str(), g_abandonedOpens.load());
    Disconnect();
    return 0;
  }
  auto pending = std::make_shared<PendingOpen>();
  pending->uri = uri;
  pending->state.user = user;
  pending->state.password = password;
  pending->state.trustOnFirstUse = Truthy(type_.Option("trustOnFirstUse"));
  try {
    std::thread([pending] { pending->Run(); }).detach();
  } catch (const std::system_error& e) {
    explicit_bzero(&pending->state.password[0], pending->state.password.size());
    log_.Error(kConnect, "Cannot connect to [%s]: no thread for the connection (%s)",
               shownUri.c_str(), e.what());
    Disconnect();
    return 0;
  }
  const int timeoutSeconds = OptionNumber(type_, "connectTimeoutSeconds", 60);
  {
    std::unique_lock<std::mutex> lock(pending->mutex);
    if (!pending->done.wait_for(lock, std::chrono::seconds(timeoutSeconds),
                                [&] { return pending->finished; })) {
      pending->abandoned = true;
      g_abandonedOpens.fetch_add(1);
      lock.unlock();
      log_.Error(kConnect,
                 "Cannot connect to [%s]: it did not answer within %d s "
                 "(opt.connectTimeoutSeconds); the connection is given up",
                 shownUri.c_str(), timeoutSeconds);
      Disconnect();  // forgets the password
      return 0;
    }
    connection_ = pending->connection;
  }
  if (connection_ == nullptr) {
    // A template's host whose key was refused: say when the file the keys
    // should be in is missing altogether.
    const std::string noKnownHosts =
        pending->state.refusedHostKey && !LooksLikeUri(server) ? KnownHostsProblem(type_) : "";
    log_.Error(kConnect, "Cannot connect to [%s]%s: %s", shownUri.c_str(),
               !noKnownHosts.empty()           ? (" (" + noKnownHosts + ")").c_str()
               : pending->state.refusedHostKey ? " (unknown host key refused; add it to the "
                                                 "known_hosts file or set opt.trustOnFirstUse = 1)"
                                               : "",
               pending->error.c_str());
    Disconnect();  // forgets the password
    return 0;
  }
  // Keepalive ends calls to a host that stopped answering; drivers without
  // it (the test driver) just say so.
  if (virConnectSetKeepAlive(connection_, OptionNumber(type_, "keepaliveInterval", 5),
                             static_cast<unsigned>(OptionNumber(type_, "keepaliveCount", 3))) < 0 &&
      virGetLastErrorCode() != VIR_ERR_NO_SUPPORT) {
    log_.Debug(kConnect, "No keepalive for [%s]: %s", shownUri.c_str(),
               LastError(password_).c_str());
  }
  server_ = server;
  log_.Debug(kConnect, "Connected to [%s]", shownUri.c_str());
  return 1;
}

// Works in any state, as Connect, Uninit and the destructor need: a null connection and an empty
// password are skipped.
int LibvirtVMInfo::Disconnect() {
  if (connection_ != nullptr) {
    virConnectClose(connection_);
    connection_ = nullptr;
  }
  // explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
  // again.
  if (!password_.empty()) explicit_bzero(&password_[0], password_.size());
  password_.clear();
  return 1;
}

// Reports the thread's last libvirt error, so callers must not make another libvirt call between
// the failure and this one.
void LibvirtVMInfo::LogFailure(const char* what, const MountCtx& context) {
  log_.Error(kCleanup, "%s for VM [%s] [%s]: %s", what, context.vmName.c_str(),
             context.vmGuid.c_str(), LastError(password_).c_str());
}

LibvirtVMInfo::Result LibvirtVMInfo::DeleteSnapshot(virDomainPtr domain, const std::string& name,
                                                    const MountCtx& context) {
  virDomainSnapshotPtr snapshot = virDomainSnapshotLookupByName(domain, name.c_str(), 0);
  if (snapshot == nullptr) {
    const int code = virGetLastErrorCode();
    if (code == VIR_ERR_NO_DOMAIN_SNAPSHOT || code == VIR_ERR_NO_DOMAIN) {
      log_.Debug(kCleanup, "Snapshot [%s] of VM [%s] is gone already", name.c_str(),
                 context.vmName.c_str());
      return SCleanupStep::kNothingFound;
    }
    LogFailure(("Cannot find snapshot [" + name + "]").c_str(), context);
    return SCleanupStep::kFailed;
  }
  const int deleted = virDomainSnapshotDelete(snapshot, 0);
  const int code = deleted < 0 ? virGetLastErrorCode() : 0;
  const std::string error = deleted < 0 ? LastError(password_) : "";
  virDomainSnapshotFree(snapshot);
  if (deleted < 0 && code == VIR_ERR_NO_DOMAIN_SNAPSHOT) return SCleanupStep::kNothingFound;
  if (deleted < 0) {
    log_.Error(kCleanup, "Cannot delete snapshot [%s] of VM [%s] [%s]: %s", name.c_str(),
               context.vmName.c_str(), context.vmGuid.c_str(), error.c_str());
    return SCleanupStep::kFailed;
  }
  log_.Debug(kCleanup, "Deleted snapshot [%s] of VM [%s]", name.c_str(), context.vmName.c_str());
  return SCleanupStep::kDone;
}

LibvirtVMInfo::Result LibvirtVMInfo::RevertToSnapshot(virDomainPtr domain, const std::string& name,
                                                      const MountCtx& context) {
  virDomainSnapshotPtr snapshot = virDomainSnapshotLookupByName(domain, name.c_str(), 0);
  if (snapshot == nullptr) {
    const int code = virGetLastErrorCode();
    if (code == VIR_ERR_NO_DOMAIN_SNAPSHOT) {
      log_.Error(kCleanup, "VM [%s] [%s] has no snapshot [%s] to revert to", context.vmName.c_str(),
                 context.vmGuid.c_str(), name.c_str());
    } else if (code == VIR_ERR_NO_DOMAIN) {
      log_.Error(kCleanup, "VM [%s] [%s] no longer exists: it cannot be reverted to [%s]",
                 context.vmName.c_str(), context.vmGuid.c_str(), name.c_str());
    } else {
      LogFailure(("Cannot find snapshot [" + name + "] to revert to").c_str(), context);
    }
    return SCleanupStep::kFailed;
  }
  // Without flags the domain ends up as the snapshot holds it: running,
  // paused or shut off. A revert libvirt calls risky (the guest must be
  // started afresh to load the snapshot) is what a cleanup wants all the
  // same: the state it throws away is the job's.
  int reverted = virDomainRevertToSnapshot(snapshot, 0);
  if (reverted < 0 && virGetLastErrorCode() == VIR_ERR_SNAPSHOT_REVERT_RISKY) {
    log_.Debug(kCleanup, "Reverting VM [%s] to snapshot [%s] needs force: %s",
               context.vmName.c_str(), name.c_str(), LastError(password_).c_str());
    reverted = virDomainRevertToSnapshot(snapshot, VIR_DOMAIN_SNAPSHOT_REVERT_FORCE);
  }
  const std::string error = reverted < 0 ? LastError(password_) : "";
  virDomainSnapshotFree(snapshot);
  if (reverted < 0) {
    log_.Error(kCleanup, "Cannot revert VM [%s] [%s] to snapshot [%s]: %s", context.vmName.c_str(),
               context.vmGuid.c_str(), name.c_str(), error.c_str());
    return SCleanupStep::kFailed;
  }
  log_.Debug(kCleanup, "Reverted VM [%s] to snapshot [%s]", context.vmName.c_str(), name.c_str());
  return SCleanupStep::kDone;
}

LibvirtVMInfo::Result LibvirtVMInfo::RemoveDomain(virDomainPtr domain, const MountCtx& context) {
  // Once something was done to it, the domain vanishing is the end of the
  // work, not a sign that nothing was there.
  bool acted = false;
  auto vanished = [&acted] { return acted ? SCleanupStep::kDone : SCleanupStep::kNothingFound; };
  const int active = virDomainIsActive(domain);
  if (active < 0) {
    if (virGetLastErrorCode() == VIR_ERR_NO_DOMAIN) return vanished();
    LogFailure("Cannot tell whether the domain runs", context);
    return SCleanupStep::kFailed;
  }
  if (active == 1) {
    if (virDomainDestroy(domain) == 0) {
      acted = true;
    } else {
      const int code = virGetLastErrorCode();
      if (code == VIR_ERR_NO_DOMAIN) return vanished();
      if (code != VIR_ERR_OPERATION_INVALID) {  // invalid: it stopped meanwhile
        LogFailure("Cannot stop the domain", context);
        return SCleanupStep::kFailed;
      }
    }
  }
  const int persistent = virDomainIsPersistent(domain);
  if (persistent < 0) {
    if (virGetLastErrorCode() == VIR_ERR_NO_DOMAIN) return vanished();  // a transient one, gone
    LogFailure("Cannot tell whether the domain is defined", context);
    return SCleanupStep::kFailed;
  }
  if (persistent == 0) {
    log_.Debug(kCleanup, "Stopped transient domain of VM [%s]", context.vmName.c_str());
    return vanished();
  }
  // The most thorough undefine the driver supports: drivers refuse flags
  // they do not know, so fall back to fewer.
  const unsigned int attempts[] = {
      VIR_DOMAIN_UNDEFINE_MANAGED_SAVE | VIR_DOMAIN_UNDEFINE_SNAPSHOTS_METADATA |
          VIR_DOMAIN_UNDEFINE_CHECKPOINTS_METADATA | VIR_DOMAIN_UNDEFINE_NVRAM,
      VIR_DOMAIN_UNDEFINE_MANAGED_SAVE | VIR_DOMAIN_UNDEFINE_SNAPSHOTS_METADATA |
          VIR_DOMAIN_UNDEFINE_CHECKPOINTS_METADATA,
      VIR_DOMAIN_UNDEFINE_MANAGED_SAVE | VIR_DOMAIN_UNDEFINE_SNAPSHOTS_METADATA,
      VIR_DOMAIN_UNDEFINE_MANAGED_SAVE,
      0,
  };
  for (unsigned int flags : attempts) {
    if (virDomainUndefineFlags(domain, flags) == 0) {
      log_.Debug(kCleanup, "Removed domain of VM [%s]", context.vmName.c_str());
      return SCleanupStep::kDone;
    }
    const int code = virGetLastErrorCode();
    if (code == VIR_ERR_NO_DOMAIN) return vanished();
    if (code != VIR_ERR_NO_SUPPORT && code != VIR_ERR_INVALID_ARG &&
        code != VIR_ERR_ARGUMENT_UNSUPPORTED) {
      break;
    }
  }
  LogFailure("Cannot remove the domain", context);
  return SCleanupStep::kFailed;
}

LibvirtVMInfo::Result LibvirtVMInfo::DeleteVolume(const std::string& path,
                                                  const MountCtx& context) {
  virStorageVolPtr volume = virStorageVolLookupByPath(connection_, path.c_str());
  if (volume == nullptr) {
    if (virGetLastErrorCode() == VIR_ERR_NO_STORAGE_VOL) {
      log_.Debug(kCleanup, "Volume [%s] of VM [%s] is gone already", path.c_str(),
                 context.vmName.c_str());
      return SCleanupStep::kNothingFound;
    }
    LogFailure(("Cannot find volume [" + path + "]").c_str(), context);
    return SCleanupStep::kFailed;
  }
  const int deleted = virStorageVolDelete(volume, 0);
  const int code = deleted < 0 ? virGetLastErrorCode() : 0;
  const std::string error = deleted < 0 ? LastError(password_) : "";
  virStorageVolFree(volume);
  if (deleted < 0 && code == VIR_ERR_NO_STORAGE_VOL) return SCleanupStep::kNothingFound;
  if (deleted < 0) {
    log_.Error(kCleanup, "Cannot delete volume [%s] of VM [%s] [%s]: %s", path.c_str(),
               context.vmName.c_str(), context.vmGuid.c_str(), error.c_str());
    return SCleanupStep::kFailed;
  }
  log_.Debug(kCleanup, "Deleted volume [%s] of VM [%s]", path.c_str(), context.vmName.c_str());
  return SCleanupStep::kDone;
}

LibvirtVMInfo::Result LibvirtVMInfo::RunAction(const CleanupAction& action, virDomainPtr& domain,
                                               bool& domainGone, const MountCtx& context) {
  if (action.kind == CleanupAction::kVolume) return DeleteVolume(action.argument, context);
  if (domain == nullptr && !domainGone) {
    domain = virDomainLookupByUUIDString(connection_, context.vmGuid.c_str());
    if (domain == nullptr) {
      if (virGetLastErrorCode() != VIR_ERR_NO_DOMAIN) {
        LogFailure("Cannot look the domain up", context);
        return SCleanupStep::kFailed;
      }
      domainGone = true;
      log_.Debug(kCleanup, "VM [%s] [%s] no longer exists", context.vmName.c_str(),
                 context.vmGuid.c_str());
    }
  }
  if (domainGone) {
    if (action.kind != CleanupAction::kRevert) return SCleanupStep::kNothingFound;
    // A VM to be set back for the next job that is not there is a fault of
    // the pool, not a cleanup done.
    log_.Error(kCleanup, "VM [%s] [%s] no longer exists: it cannot be reverted to [%s]",
               context.vmName.c_str(), context.vmGuid.c_str(), action.argument.c_str());
    return SCleanupStep::kFailed;
  }
  switch (action.kind) {
    case CleanupAction::kSnapshot:
      return DeleteSnapshot(domain, action.argument, context);
    case CleanupAction::kRevert:
      return RevertToSnapshot(domain, action.argument, context);
    case CleanupAction::kDomain:
    case CleanupAction::kVolume:
      break;
  }
  return RemoveDomain(domain, context);
}

int LibvirtVMInfo::CleanupMountedVM(MountCtx& context) {
  context.steps.clear();
  if (connection_ == nullptr) {
    log_.Error(kCleanup, "Not connected: cannot clean VM [%s]", context.vmName.c_str());
    return 0;
  }
  const std::string refused = CleanupTargetProblem(TypeName(), context.vmGuid, context.cleanupText);
  if (!refused.empty()) {
    log_.Error(kCleanup, "Refusing VM [%s]: %s; nothing cleaned", context.vmName.c_str(),
               refused.c_str());
    return 0;
  }
  std::vector<CleanupAction> actions;
  std::string error;
  ParseCleanupActions(context.cleanupText, actions, error);
  virDomainPtr domain = nullptr;
  bool domainGone = false;
  bool failed = false;
  for (const CleanupAction& action : actions) {
    const Result result =
        failed ? SCleanupStep::kNotRun : RunAction(action, domain, domainGone, context);
    failed = failed || result == SCleanupStep::kFailed;
    context.steps.push_back({action.text, result});
  }
  if (domain != nullptr) virDomainFree(domain);
  return failed ? 0 : 1;
}

std::vector<SOptionProblem> LibvirtVMInfo::CheckOptions(
    const std::list<SHostCredentials>& credentials) {
  std::vector<SOptionProblem> problems;
  const HostAllowlist allowed(type_);
  if (allowed.AllowsNone()) {
    problems.push_back({"allowedHosts",
                        "lists no host: every host is refused, so no VM of the "
                        "application can be cleaned"});
  }
  const std::string uriTemplate = type_.Option("uriTemplate", kDefaultTemplate);
  const std::string templateProblem = TemplateProblem(uriTemplate);
  if (!templateProblem.empty()) problems.push_back({"uriTemplate", templateProblem});
  // The known-hosts file matters where the template is used: for the
  // credentials' bare host names, or wherever the option says it does.
  bool bareHosts = false;
  for (const SHostCredentials& credential : credentials) {
    bareHosts = bareHosts || !LooksLikeUri(credential.hostName);
  }
  const std::string knownHostsProblem =
      templateProblem.empty() && (bareHosts || type_.options.count("knownHosts") != 0)
          ? KnownHostsProblem(type_)
          : "";
  if (!knownHostsProblem.empty()) problems.push_back({"knownHosts", knownHostsProblem});
  // Each credential's host as Connect would take it. Bare names are not
  // refused again for what the template lacks.
  for (const SHostCredentials& credential : credentials) {
    const bool bare = !LooksLikeUri(credential.hostName);
    if (bare && !templateProblem.empty()) continue;
    std::string host;
    std::string why;
    const std::string uri = UriFor(credential.hostName, credential.userName, host, why);
    const std::string where = "credential [" + CutForLog(credential.hostName) + "]";
    if (uri.empty()) {
      problems.push_back({"", where + ": refused: " + why});
    } else if (!allowed.AllowsNone() && !allowed.Allows(bare ? credential.hostName : uri,
                                                        !bare && NamesSocket(uri) ? uri : host)) {
      problems.push_back(
          {"", where + ": host [" + (host.empty() ? std::string("localhost") : host) +
                   "] is not one opt.allowedHosts allows, so it is never connected to"});
    }
  }
  return problems;
}
