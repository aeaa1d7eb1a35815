// The libvirt provider against libvirt's test driver: test:///default is in
// this process and shared by every connection open at the same time, so the
// fixture holds one open to set things up and to look at the results.
#include <gtest/gtest.h>
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <thread>

#include "TestSupport.h"
#include "platform/log/EvLogFile.h"
#include "platform/providers/LibvirtUri.h"
#include "platform/providers/LibvirtVMInfo.h"
#include "platform/providers/ProviderText.h"
#include "vscleanup/vscleanup.h"

namespace {

constexpr char kTestDomainUuid[] = "6695eb01-f6a4-8304-79aa-97f2502e193f";
constexpr char kSecondUuid[] = "11111111-2222-3333-4444-555555555555";

// A Unix socket that takes every connection and never answers one, until
// Close.
class SilentUnixServer {
 public:
  explicit SilentUnixServer(const std::string& path) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 16) != 0) {
      close(listener_);
      listener_ = -1;
    }
  }
  ~SilentUnixServer() { Close(); }
  bool Listening() const { return listener_ >= 0; }
  // Whether a connection arrived (and waits, untaken).
  bool Reached() const {
    pollfd wait{listener_, POLLIN, 0};
    return listener_ >= 0 && poll(&wait, 1, 0) == 1;
  }
  // Ends every connection taken (and the listener): a client still waiting
  // reads the end.
  void Close() {
    if (listener_ < 0) return;
    // Connections sit in the backlog untaken; closing the listener resets them.
    close(listener_);
    listener_ = -1;
  }

 private:
  int listener_ = -1;
};

class LibvirtProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The downcast holds because type_ is named "libvirt", the name under which a creator of
    // LibvirtVMInfo is registered in LinkedProviders.cpp. Under another name in type_ the object
    // could be of another class, and using it through this pointer would be undefined.
    provider_.reset(static_cast<LibvirtVMInfo*>(IVMInfo::CreateObject(type_)));
    ASSERT_TRUE(provider_);
    ASSERT_EQ(provider_->Init(0), 1);  // also silences libvirt's own printing
    // Opened before the provider connects and closed after its Uninit, so the shared driver state
    // lives through whatever the provider does with its own connection.
    holder_ = virConnectOpen("test:///default");
    ASSERT_NE(holder_, nullptr);
    ASSERT_EQ(provider_->Connect("test:///default", "", "", {}), 1);
  }
  void TearDown() override {
    provider_->Uninit(1);
    // gtest runs TearDown even when an ASSERT ended SetUp early, so holder_ may still be null
    // here.
    if (holder_ != nullptr) virConnectClose(holder_);
  }

  void Snapshot(const char* domainUuid, const std::string& name) {
    virDomainPtr domain = virDomainLookupByUUIDString(holder_, domainUuid);
    ASSERT_NE(domain, nullptr);
    const std::string xml = "<domainsnapshot><name>" + name + "</name></domainsnapshot>";
    virDomainSnapshotPtr snapshot = virDomainSnapshotCreateXML(domain, xml.c_str(), 0);
    ASSERT_NE(snapshot, nullptr);
    virDomainSnapshotFree(snapshot);
    virDomainFree(domain);
  }
  bool HasSnapshot(const char* domainUuid, const std::string& name) {
    virDomainPtr domain = virDomainLookupByUUIDString(holder_, domainUuid);
    if (domain == nullptr) return false;
    virDomainSnapshotPtr snapshot = virDomainSnapshotLookupByName(domain, name.c_str(), 0);
    if (snapshot != nullptr) virDomainSnapshotFree(snapshot);
    virDomainFree(domain);
    return snapshot != nullptr;
  }
  bool HasDomain(const char* uuid) {
    virDomainPtr domain = virDomainLookupByUUIDString(holder_, uuid);
    if (domain != nullptr) virDomainFree(domain);
    return domain != nullptr;
  }
  int Clean(const std::string& guid, const std::string& text,
            std::vector<SCleanupStep>* steps = nullptr) {
    MountCtx context;
    context.vmName = "vm";
    context.vmGuid = guid;
    context.vmHost = "test:///default";
    context.jobId = 42;
    context.cleanupText = text;
    const int result = provider_->CleanupMountedVM(context);
    if (steps != nullptr) *steps = context.steps;
    return result;
  }
  // What each step of cleaning |text| came to, "action=result" joined by
  // spaces, with the result as "cleaned", "gone", "failed" or "not-run"; "!"
  // in front when the cleanup as a whole failed.
  std::string Steps(const std::string& guid, const std::string& text) {
    std::vector<SCleanupStep> steps;
    std::string out = Clean(guid, text, &steps) == 0 ? "!" : "";
    static const char* const kNames[] = {"cleaned", "gone", "failed", "not-run"};
    for (const SCleanupStep& step : steps) {
      out += (out.empty() || out == "!" ? "" : " ") + step.action + "=" + kNames[step.result];
    }
    return out;
  }
  // The domain's state (VIR_DOMAIN_RUNNING, ...), or -1 when there is none.
  int State(const char* uuid) {
    virDomainPtr domain = virDomainLookupByUUIDString(holder_, uuid);
    if (domain == nullptr) return -1;
    int state = -1;
    int reason = 0;
    if (virDomainGetState(domain, &state, &reason, 0) != 0) state = -1;
    virDomainFree(domain);
    return state;
  }
  void DefineSecondDomain(bool start) {
    const std::string xml = std::string("<domain type='test'><name>vm2</name><uuid>") +
                            kSecondUuid +
                            "</uuid><memory>8192</memory><os><type>hvm</type></os></domain>";
    virDomainPtr domain = virDomainDefineXML(holder_, xml.c_str());
    ASSERT_NE(domain, nullptr);
    if (start) {
      ASSERT_EQ(virDomainCreate(domain), 0);
    }
    virDomainFree(domain);
  }
  // Runs |call| on the domain |uuid|.
  void OnDomain(const char* uuid, int (*call)(virDomainPtr)) {
    virDomainPtr domain = virDomainLookupByUUIDString(holder_, uuid);
    ASSERT_NE(domain, nullptr);
    EXPECT_EQ(call(domain), 0);
    virDomainFree(domain);
  }
  bool Logged(const std::string& part) const { return log_.ContainsPart(part); }

  vsctest::CapturingLog log_;
  VirtualServerInstanceType type_{"libvirt", {}};
  // Objects made by IVMInfo::CreateObject go back through IVMInfo::DeleteObject, not through a
  // plain delete.
  struct Deleter {
    void operator()(IVMInfo* object) const { IVMInfo::DeleteObject(object); }
  };
  // Members are destroyed in reverse order, so type_ and log_ still exist while the provider is
  // being deleted.
  std::unique_ptr<LibvirtVMInfo, Deleter> provider_;
  virConnectPtr holder_ = nullptr;
};

TEST_F(LibvirtProviderTest, DeletesSnapshotsAndCountsGoneOnesAsCleaned) {
  // s1 is deleted on its own and then asked for again, with s2 as the bystander; s2 and s3 then go
  // together in one text. libvirt makes a new snapshot a child of the current one, so s2 also
  // shows that deleting a parent leaves its children in place.
  Snapshot(kTestDomainUuid, "s1");
  Snapshot(kTestDomainUuid, "s2");
  Snapshot(kTestDomainUuid, "s3");
  EXPECT_EQ(Clean(kTestDomainUuid, "snapshot:s1"), 1);
  EXPECT_FALSE(HasSnapshot(kTestDomainUuid, "s1"));
  EXPECT_TRUE(HasSnapshot(kTestDomainUuid, "s2"));
  EXPECT_EQ(Clean(kTestDomainUuid, "snapshot:s1"), 1);  // gone already
  // Several actions run in order; GUIDs in upper case are the same domain.
  EXPECT_EQ(Clean("6695EB01-F6A4-8304-79AA-97F2502E193F", " snapshot:s2 ; snapshot:s3 "), 1);
  EXPECT_FALSE(HasSnapshot(kTestDomainUuid, "s2"));
  EXPECT_FALSE(HasSnapshot(kTestDomainUuid, "s3"));
}

TEST_F(LibvirtProviderTest, DestroysAndUndefinesDomains) {
  const std::string xml = std::string("<domain type='test'><name>vm2</name><uuid>") + kSecondUuid +
                          "</uuid><memory>8192</memory><os><type>hvm</type></os></domain>";
  // Defining gives an inactive, persistent domain and virDomainCreate starts it, so the cleanup
  // meets one that is both running and defined. Stopping it alone would leave the definition, and
  // undefining it alone would leave it running; either way HasDomain would still find it.
  virDomainPtr domain = virDomainDefineXML(holder_, xml.c_str());
  ASSERT_NE(domain, nullptr);
  ASSERT_EQ(virDomainCreate(domain), 0);
  virDomainFree(domain);
  Snapshot(kSecondUuid, "before");  // snapshot metadata must not block the undefine
  ASSERT_TRUE(HasDomain(kSecondUuid));
  EXPECT_EQ(Clean(kSecondUuid, "domain"), 1);
  EXPECT_FALSE(HasDomain(kSecondUuid));
  EXPECT_EQ(Clean(kSecondUuid, "domain"), 1);           // gone already
  EXPECT_EQ(Clean(kSecondUuid, "snapshot:before"), 1);  // gone with its domain
}

TEST_F(LibvirtProviderTest, DeletesVolumes) {
  virStoragePoolPtr pool = virStoragePoolLookupByName(holder_, "default-pool");
  ASSERT_NE(pool, nullptr);
  // The pool's name and the volume's name make up the path used below, /default-pool/job.img. The
  // capacity is in bytes, here 1 MiB.
  virStorageVolPtr volume = virStorageVolCreateXML(
      pool, "<volume><name>job.img</name><capacity>1048576</capacity></volume>", 0);
  ASSERT_NE(volume, nullptr);
  virStorageVolFree(volume);
  virStoragePoolFree(pool);
  // A volume action finds its target by path, but the context still carries a well-formed GUID,
  // because a malformed one is refused whatever the action is.
  EXPECT_EQ(Clean(kTestDomainUuid, "volume:/default-pool/job.img"), 1);
  virStorageVolPtr gone = virStorageVolLookupByPath(holder_, "/default-pool/job.img");
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(Clean(kTestDomainUuid, "volume:/default-pool/job.img"), 1);  // gone already
}

// Each action says whether it did something or found nothing to do: a
// GUID with a typo, a snapshot deleted before, a domain removed meanwhile
// all come back as "gone", not as cleaned.
TEST_F(LibvirtProviderTest, SaysForEachActionWhetherItFoundAnything) {
  Snapshot(kTestDomainUuid, "s1");
  Snapshot(kTestDomainUuid, "s2");
  virStoragePoolPtr pool = virStoragePoolLookupByName(holder_, "default-pool");
  ASSERT_NE(pool, nullptr);
  virStorageVolPtr volume = virStorageVolCreateXML(
      pool, "<volume><name>job.img</name><capacity>1048576</capacity></volume>", 0);
  ASSERT_NE(volume, nullptr);
  virStorageVolFree(volume);
  virStoragePoolFree(pool);

  EXPECT_EQ(Steps(kTestDomainUuid, "snapshot:s1; snapshot:nosuch"),
            "snapshot:s1=cleaned snapshot:nosuch=gone");
  EXPECT_EQ(Steps(kTestDomainUuid, "snapshot:s1"), "snapshot:s1=gone");
  EXPECT_EQ(Steps(kTestDomainUuid, "volume:/default-pool/job.img;volume:/default-pool/job.img"),
            "volume:/default-pool/job.img=cleaned volume:/default-pool/job.img=gone");
  // A UUID that names no domain: nothing of it is found.
  EXPECT_EQ(Steps(kSecondUuid, "snapshot:s2;domain"), "snapshot:s2=gone domain=gone");
  DefineSecondDomain(true);
  EXPECT_EQ(Steps(kSecondUuid, "domain; snapshot:after"), "domain=cleaned snapshot:after=gone");
  EXPECT_EQ(Steps(kSecondUuid, "domain"), "domain=gone");
  DefineSecondDomain(false);  // defined, never started
  EXPECT_EQ(Steps(kSecondUuid, "domain"), "domain=cleaned");
  // The first failure ends the text; what follows is not run.
  EXPECT_EQ(Steps(kTestDomainUuid, "revert:nosuch; snapshot:s2"),
            "!revert:nosuch=failed snapshot:s2=not-run");
  EXPECT_TRUE(HasSnapshot(kTestDomainUuid, "s2"));
}

// revert:NAME sets the domain back to its snapshot, running, paused or shut
// off as the snapshot was taken, and keeps the snapshot; a snapshot or
// domain that is not there is a failure.
TEST_F(LibvirtProviderTest, RevertsToTheStateTheSnapshotHolds) {
  OnDomain(kTestDomainUuid, virDomainSuspend);
  Snapshot(kTestDomainUuid, "paused");
  OnDomain(kTestDomainUuid, virDomainResume);
  Snapshot(kTestDomainUuid, "running");
  OnDomain(kTestDomainUuid, virDomainDestroy);
  Snapshot(kTestDomainUuid, "off");
  ASSERT_EQ(State(kTestDomainUuid), VIR_DOMAIN_SHUTOFF);
  struct Case {
    const char* text;
    int state;  // afterwards
  } cases[] = {
      {"revert:running", VIR_DOMAIN_RUNNING}, {"revert:paused", VIR_DOMAIN_PAUSED},
      {"revert:off", VIR_DOMAIN_SHUTOFF},     {"revert:paused", VIR_DOMAIN_PAUSED},
      {"revert:running", VIR_DOMAIN_RUNNING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Steps(kTestDomainUuid, c.text), std::string(c.text) + "=cleaned");
    EXPECT_EQ(State(kTestDomainUuid), c.state);
  }
  EXPECT_TRUE(HasSnapshot(kTestDomainUuid, "running"));

  // Revert to the pool's snapshot, then drop the job's own.
  Snapshot(kTestDomainUuid, "job");
  EXPECT_EQ(Steps(kTestDomainUuid, "revert:off; snapshot:job"),
            "revert:off=cleaned snapshot:job=cleaned");
  EXPECT_EQ(State(kTestDomainUuid), VIR_DOMAIN_SHUTOFF);
  EXPECT_TRUE(HasSnapshot(kTestDomainUuid, "off"));
  EXPECT_FALSE(HasSnapshot(kTestDomainUuid, "job"));

  log_.Clear();
  EXPECT_EQ(Steps(kTestDomainUuid, "revert:nosuch"), "!revert:nosuch=failed");
  EXPECT_TRUE(Logged("VM [vm] [" + std::string(kTestDomainUuid) +
                     "] has no snapshot [nosuch] to revert to"));
  EXPECT_EQ(Steps(kSecondUuid, "revert:off; domain"), "!revert:off=failed domain=not-run");
  EXPECT_TRUE(Logged("no longer exists: it cannot be reverted to [off]"));
}

TEST_F(LibvirtProviderTest, RefusesWhatItCannotReadBeforeDoingAnything) {
  Snapshot(kTestDomainUuid, "keep");
  struct Case {
    const char* guid;
    const char* text;
    const char* line;
  } cases[] = {
      {"not-a-guid", "snapshot:keep", "malformed GUID [not-a-guid]"},
      {"6695eb01f6a4830479aa97f2502e193", "snapshot:keep", "malformed GUID"},
      {kTestDomainUuid, "snapshot:keep;reboot", "unknown action \"reboot\""},
      {kTestDomainUuid, "revert:", "unknown action \"revert:\""},
      {kTestDomainUuid, "volume:relative/path", "unknown action"},
      {kTestDomainUuid, "snapshot:", "unknown action"},
      {kTestDomainUuid, "", "empty action"},
      {kTestDomainUuid, "snapshot:keep;;domain", "empty action"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    log_.Clear();
    EXPECT_EQ(Clean(c.guid, c.text), 0);
    EXPECT_TRUE(Logged(c.line));
    EXPECT_TRUE(HasSnapshot(kTestDomainUuid, "keep"));
    EXPECT_TRUE(HasDomain(kTestDomainUuid));
  }
  // A GUID without dashes is a well-formed one.
  EXPECT_EQ(Clean("6695eb01f6a4830479aa97f2502e193f", "snapshot:keep"), 1);
}

// Every URI goes through libxml2's parser: what is judged is what libvirt
// will read, after the query is split on "&" and ";" and decoded. The
// schemes are the drivers Debian's libvirt ships; what a URI from outside
// may not do is pick a local file, key or command, or turn a check off.
TEST_F(LibvirtProviderTest, ChecksUrisFromOutside) {
  struct Case {
    const char* server;
    bool testFiles;      // opt.allowTestFiles = 1
    const char* host;    // the host part found; null when the URI is refused
    const char* why;     // part of the refusal
    const char* opened;  // the URI opened, when not |server| as written
  } cases[] = {
      {"test:///default", false, "", nullptr, nullptr},
      {"test:///def%61ult", false, "", nullptr, nullptr},
      {"qemu:///system", false, "", nullptr, nullptr},
      {"qemu+tls://h.example/system", false, "h.example", nullptr, nullptr},
      {"qemu+tcp://h.example:16509/session", false, "h.example", nullptr, nullptr},
      {"qemu+ssh://admin@h.example/system?no_tty=1", false, "h.example", nullptr, nullptr},
      {"qemu+ssh://[fe80::1]/system", false, "[fe80::1]", nullptr, nullptr},
      {"test+unix:///default?socket=/run/x/libvirt-sock", false, "", nullptr, nullptr},
      {"test+unix:///default?socket=/run/x/sock;mode=legacy", false, "", nullptr, nullptr},
      {"test+unix:///default?soc%6Bet=/run/x/sock&no_tty=0&mode=direct", false, "", nullptr,
       nullptr},
      {"qemu:///system?mode=auto;;&", false, "", nullptr, nullptr},
      // Written as libvirt would not take them, opened as it does: the
      // driver in lower case, the path without a trailing "/".
      {"QEMU:///system", false, "", nullptr, "qemu:///system"},
      {"qemu:///system/", false, "", nullptr, "qemu:///system"},
      {"Qemu+SSH://admin@h.example/system//?no_tty=1", false, "h.example", nullptr,
       "qemu+ssh://admin@h.example/system?no_tty=1"},
      {"test:///default/", false, "", nullptr, "test:///default"},
      // The other drivers Debian's libvirt has: behind the daemon, ...
      {"lxc:///", false, "", nullptr, nullptr},
      {"lxc:///system", false, "", nullptr, nullptr},
      {"lxc+ssh://h.example/system", false, "h.example", nullptr, nullptr},
      {"xen:///system", false, "", nullptr, nullptr},
      {"xen+tls://xen1.example/system", false, "xen1.example", nullptr, nullptr},
      {"vbox:///session", false, "", nullptr, nullptr},
      {"vbox+libssh2://h.example/session", false, "h.example", nullptr, nullptr},
      // ... VMware over HTTPS, ...
      {"esx://root@esx-07.lab/", false, "esx-07.lab", nullptr, nullptr},
      {"esx://esx-07.lab", false, "esx-07.lab", nullptr, nullptr},
      {"esx://esx-07.lab/?transport=https&auto_answer=1", false, "esx-07.lab", nullptr, nullptr},
      {"gsx://gsx.lab:8333/", false, "gsx.lab", nullptr, nullptr},
      {"vpx://vc.lab/dc1/cluster1/esx-07.lab", false, "vc.lab", nullptr, nullptr},
      {"vpx://vc.lab/dc%201/esx-07.lab?transport=https", false, "vc.lab", nullptr, nullptr},
      // ... and the ones of this machine alone.
      {"openvz:///system", false, "", nullptr, nullptr},
      {"vmwareplayer:///session", false, "", nullptr, nullptr},
      {"vmwarews:///session", false, "", nullptr, nullptr},
      {"vmwarefusion:///session", false, "", nullptr, nullptr},
      // Query parameters, each spelling of the separators and names.
      {"qemu+ssh://h/system?netcat=/tmp/evil", false, nullptr, "\"netcat\" is not allowed",
       nullptr},
      {"qemu+libssh2://h/system?known_hosts_verify=ignore", false, nullptr, "not allowed", nullptr},
      {"qemu+libssh2://h/system?no_tty=1;known_hosts_verify=ignore", false, nullptr,
       "\"known_hosts_verify\"", nullptr},
      {"qemu+tls://h/system?no_tty=1&%6Eo_verify=1", false, nullptr, "\"no_verify\"", nullptr},
      {"qemu+tls://h/system?mode=auto;no_verif%79=1", false, nullptr, "\"no_verify\"", nullptr},
      {"qemu+ssh://h/system?=x", false, nullptr, "\"\" is not allowed", nullptr},
      {"qemu+ssh://h/system?command", false, nullptr, "\"command\"", nullptr},
      {"qemu+ssh://h/system?keyfile=/root/.ssh/id_rsa", false, nullptr, "\"keyfile\"", nullptr},
      {"qemu+tls://h/system?pkipath=/tmp/pki", false, nullptr, "\"pkipath\"", nullptr},
      {"qemu+ssh://h/system?name=test:///etc/shadow", false, nullptr, "\"name\"", nullptr},
      {"xen+ssh://h/system?known_hosts=/tmp/kh", false, nullptr, "\"known_hosts\"", nullptr},
      {"lxc+tls://h/system?tls_priority=NONE", false, nullptr, "\"tls_priority\"", nullptr},
      {"qemu:///system?socket=relative/sock", false, nullptr, "socket must be", nullptr},
      {"qemu:///system?socket=/run/x%20y", false, nullptr, "socket must be", nullptr},
      {"qemu:///system?socket=/run/a%3Bb", false, nullptr, "socket must be", nullptr},
      {"qemu:///system?socket=", false, nullptr, "socket must be", nullptr},
      {"qemu:///system?no_tty=2", false, nullptr, "no_tty must be 0 or 1", nullptr},
      {"qemu:///system?no_tty=", false, nullptr, "no_tty must be 0 or 1", nullptr},
      {"qemu:///system?mode=embed", false, nullptr, "mode must be", nullptr},
      {"qemu:///system?mod%65=auto%00", false, nullptr, "encoded NUL", nullptr},
      {"esx://esx-07.lab/?no_verify=1", false, nullptr, "\"no_verify\" is not allowed", nullptr},
      {"esx://esx-07.lab/?transport=http", false, nullptr, "transport must be https", nullptr},
      {"esx://esx-07.lab/?vcenter=vc.evil.example", false, nullptr, "\"vcenter\"", nullptr},
      {"esx://esx-07.lab/?proxy=socks5://p.example:1080", false, nullptr, "\"proxy\"", nullptr},
      {"esx://esx-07.lab/?socket=/run/x/sock", false, nullptr, "\"socket\"", nullptr},
      {"esx://esx-07.lab/?auto_answer=yes", false, nullptr, "auto_answer must be 0 or 1", nullptr},
      // Schemes, hosts, users, ports, paths.
      {"bogus://x/", false, nullptr, "scheme \"bogus\" is not allowed", nullptr},
      {"qemu+ext:///system?command=/bin/sh", false, nullptr, "scheme \"qemu+ext\"", nullptr},
      {"qemu+bogus:///system", false, nullptr, "scheme \"qemu+bogus\"", nullptr},
      {"esx+ssh://h/", false, nullptr, "scheme \"esx+ssh\"", nullptr},
      {"openvz+ssh://h/system", false, nullptr, "scheme \"openvz+ssh\"", nullptr},
      {"ch:///system", false, nullptr, "scheme \"ch\"", nullptr},  // not in Debian 12
      {"hyperv://h/", false, nullptr, "scheme \"hyperv\"", nullptr},
      {"test:///default bad", false, nullptr, "blanks", nullptr},
      {"qemu+ssh://a@b@h/system", false, nullptr, "not a URI", nullptr},
      {"qemu+ssh://-oProxyCommand=x@h/system", false, nullptr, "user part", nullptr},
      {"qemu+ssh://a%3Ab@h/system", false, nullptr, "user part", nullptr},
      {"qemu+ssh://h%40x/system", false, nullptr, "host part", nullptr},
      {"qemu+ssh://-h/system", false, nullptr, "host part", nullptr},
      {"qemu://h:70000/system", false, nullptr, "port is out of range", nullptr},
      {"qemu:///system#x", false, nullptr, "fragment", nullptr},
      {"qemu:///embed?root=/tmp/x", false, nullptr, "/system or /session", nullptr},
      {"qemu+ssh://h/", false, nullptr, "/system or /session", nullptr},
      {"lxc:///session", false, nullptr, "path must be /system for the lxc driver", nullptr},
      {"vmwarews:///system", false, nullptr, "/session", nullptr},
      {"esx://h/system", false, nullptr, "path must be empty for the esx driver", nullptr},
      {"esx:///", false, nullptr, "the esx driver needs a host", nullptr},
      {"vpx://vc.lab/", false, nullptr, "inventory path", nullptr},
      {"openvz://h.example/system", false, nullptr, "takes no host", nullptr},
      // The test drivers read any path but /default as a file.
      {"test:///etc/shadow", false, nullptr, "only opens test:///default", nullptr},
      {"test:///%2Fetc/shadow", false, nullptr, "only opens", nullptr},
      {"test+unix:///etc/shadow?socket=/run/x/sock", false, nullptr, "only opens", nullptr},
      {"test:///default/../etc/shadow", false, nullptr, "only opens", nullptr},
      {"test://h.example/default", false, nullptr, "names no host", nullptr},
      {"test://root@/default", false, nullptr, "names no host", nullptr},
      {"test:///tmp/node.xml", true, "", nullptr, nullptr},
      {"test+unix:///tmp/node.xml?socket=/run/x/sock", true, "", nullptr, nullptr},
      {"test:///tmp/no%20de.xml", true, nullptr, "absolute path of letters", nullptr},
      {"test://%2Fetc/x", true, nullptr, "host part", nullptr},
      // Bare names go through the template.
      {"esx-07.lab", false, "esx-07.lab", nullptr, "qemu+libssh2://root@esx-07.lab/system?"},
      {"esx 07", false, nullptr, "is not a host name", nullptr},
      {"host/../x", false, nullptr, "is not a host name", nullptr},
      {"-oProxyCommand", false, nullptr, "is not a host name", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server);
    VirtualServerInstanceType type{"libvirt", {}};
    if (c.testFiles) type.options["allowTestFiles"] = "1";
    LibvirtVMInfo provider(type);
    std::string host = "?";
    std::string why;
    const std::string uri = provider.UriFor(c.server, "root", host, why);
    if (c.host == nullptr) {
      EXPECT_EQ(uri, "");
      EXPECT_NE(why.find(c.why), std::string::npos) << why;
    } else {
      const std::string opened = c.opened != nullptr ? c.opened : c.server;
      if (LooksLikeUri(c.server)) {
        EXPECT_EQ(uri, opened) << why;
      } else {
        EXPECT_EQ(uri.rfind(opened, 0), 0u) << uri;  // the template's URI begins so
      }
      EXPECT_EQ(host, c.host);
    }
  }
  // A refusal of what a site may well need names the way round it.
  for (const char* server : {"bogus://x/", "qemu+ssh://h/system?keyfile=/k"}) {
    LibvirtVMInfo provider({"libvirt", {}});
    std::string host;
    std::string why;
    EXPECT_EQ(provider.UriFor(server, "", host, why), "");
    EXPECT_NE(why.find("bare host name, which the application's opt.uriTemplate turns into"),
              std::string::npos)
        << why;
  }
  // A name becomes the template's URI, with the user name encoded rather
  // than spliced in.
  std::string host;
  std::string why;
  EXPECT_EQ(provider_->UriFor("qemu+tls://h/system", "root", host, why), "qemu+tls://h/system");
  EXPECT_EQ(provider_->UriFor("esx-07", "", host, why).rfind("qemu+libssh2://esx-07/system?", 0),
            0u);
  EXPECT_EQ(host, "esx-07");
  EXPECT_EQ(provider_->UriFor("h", "a@b/c", host, why).rfind("qemu+libssh2://a%40b%2Fc@h/", 0), 0u);
  EXPECT_EQ(provider_->Connect("bogus://x/", "", "", {}), 0);
  EXPECT_TRUE(Logged("the URI scheme \"bogus\" is not allowed"));
  EXPECT_EQ(provider_->Connect("test:///etc/passwd", "", "", {}), 0);
  EXPECT_TRUE(Logged("Refusing to connect to [test:///etc/passwd]: the test driver only opens"));
}

// With opt.allowedHosts set, a host outside it is refused before anything is
// opened; without it, any host may be tried. (The matching itself has its
// table in ProviderHelpersTest.cpp; here only hosts that need no network.)
TEST_F(LibvirtProviderTest, ConnectsOnlyToAllowedHosts) {
  struct Case {
    const char* allowed;  // null: option not set
    const char* server;
    bool connects;
  } cases[] = {
      {nullptr, "test:///default", true},
      {"localhost", "test:///default", true},
      {"test:///default", "test:///default", true},
      {"esx-*.lab, LOCALHOST", "test:///default", true},
      {"esx-07.lab", "test:///default", false},
      {"", "test:///default", false},
      {"localhost", "esx-07.lab", false},
      {"*.lab.example", "qemu+tls://h.lab.example.evil/system", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.allowed ? c.allowed : "(unset)") + " / " + c.server);
    VirtualServerInstanceType type;
    type.name = "libvirt";
    // An option set to "" is not the same as an unset one: the empty list admits no host, the
    // missing one admits all of them.
    if (c.allowed != nullptr) type.options["allowedHosts"] = c.allowed;
    LibvirtVMInfo provider(type);
    ASSERT_EQ(provider.Init(0), 1);
    log_.Clear();
    EXPECT_EQ(provider.Connect(c.server, "root", "pw", {}), c.connects ? 1 : 0);
    // A return value of 0 could also come from a connection that was tried and failed. The two log
    // checks tell a refusal from that, and show that a refused host was never connected.
    EXPECT_EQ(Logged("is not one the application's credentials may go to"), !c.connects);
    EXPECT_EQ(Logged("Connected to"), c.connects);
    provider.Uninit(1);
  }
}

// libvirt's errors may quote what the driver read: they reach the log as one
// escaped line of bounded length, and the password never appears in them.
TEST_F(LibvirtProviderTest, LogsLibvirtErrorsEscapedBoundedAndMasked) {
  vsctest::ScopedAgentRoot root;
  // Not XML: libvirt's parser error quotes the line it stopped at.
  std::string content = "root:$6$" + std::string(1500, 'x') + "END-OF-HASH:19000:0:99999:7:::\n";
  // Further lines that must not reach the log either; the check for "user1:" below stands for
  // them.
  for (int line = 0; line < 50; ++line) content += "user" + std::to_string(line) + ":*:19000::\n";
  // The file is named after the password, so the password also turns up in the URI and in any
  // error that quotes the path. The masking has to work there too, giving "********.xml".
  root.WriteFile("s3cretpw.xml", content);
  VirtualServerInstanceType type{"libvirt", {{"allowTestFiles", "1"}}};
  LibvirtVMInfo provider(type);
  ASSERT_EQ(provider.Init(0), 1);
  log_.Clear();
  EXPECT_EQ(provider.Connect("test://" + root.Path() + "/s3cretpw.xml", "alice", "s3cretpw", {}),
            0);
  bool sawError = false;
  for (const std::string& message : log_.Messages()) {
    SCOPED_TRACE(message);
    // What the log writes of it is one line (the logger escapes).
    EvRecord record;
    // The record only points at the message, which has to outlive the formatting.
    record.message = &message;
    const std::string line = EvLogFile::FormatLine(record);
    // The first newline is also the last byte: exactly one line, properly ended.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(message.find("s3cretpw"), std::string::npos);
    // This marker stands 1508 bytes into the file's first line, after "root:$6$" and 1500 x, so it
    // shows up if the quoted text is not cut.
    EXPECT_EQ(message.find("END-OF-HASH"), std::string::npos);
    EXPECT_EQ(message.find("user1:"), std::string::npos);
    if (message.find("Cannot connect to") != std::string::npos) {
      sawError = true;
      EXPECT_NE(message.find("********.xml"), std::string::npos);
      EXPECT_NE(message.find("root:$6$xxx"), std::string::npos);  // the start, cut short
      EXPECT_NE(message.find("bytes cut)"), std::string::npos);
      // Tied to kLogTextLimit, so the bound moves with that constant.
      EXPECT_LT(message.size(), 2 * kLogTextLimit + 200);
    }
  }
  // Without this, the checks inside the if would pass unnoticed when no such message was logged.
  EXPECT_TRUE(sawError);
}

TEST_F(LibvirtProviderTest, AnswersCredentialsOnceAndNeverLogsThePassword) {
  vsctest::ScopedAgentRoot root;
  // The auth element makes the test driver ask for credentials, so Connect succeeds only with this
  // user and this password.
  root.WriteFile("node.xml", "<node><auth><user password='s3cret-pw'>alice</user></auth></node>");
  const std::string uri = "test://" + root.Path() + "/node.xml";
  LibvirtVMInfo provider({"libvirt", {{"allowTestFiles", "1"}}});
  ASSERT_EQ(provider.Init(0), 1);
  EXPECT_EQ(provider.Connect(uri, "alice", "s3cret-pw", {}), 1);
  // The same provider has just connected to this URI. Getting 0 here shows that the earlier
  // success does not stand in for checking the new credentials.
  EXPECT_EQ(provider.Connect(uri, "alice", "wrong-pw", {}), 0);
  EXPECT_EQ(provider.Connect(uri, "alice", "", {}), 0);
  EXPECT_EQ(provider.Connect(uri, "mallory", "s3cret-pw", {}), 0);
  // Comes before the log is searched, so that lines written while disconnecting are searched as
  // well.
  provider.Uninit(1);
  EXPECT_TRUE(Logged("Cannot connect to [" + uri + "]"));
  for (const std::string& message : log_.Messages()) {
    // Both passwords are looked for in every message, from the successful connection as well as
    // from the failed ones.
    EXPECT_EQ(message.find("s3cret-pw"), std::string::npos) << message;
    EXPECT_EQ(message.find("wrong-pw"), std::string::npos) << message;
  }
}

// The engine's road through this provider: two VMs on one host, one
// connection, two cleanups.
TEST_F(LibvirtProviderTest, EngineCleansTwoVMsOverOneConnection) {
  vsctest::ScopedAgentRoot root;
  // The section name LV is what the cleanup strings below refer to, and sInstanceType leads the
  // engine to the provider registered as "libvirt".
  root.WriteFile("etc/applications.ini",
                 "[LV]\nnAppIdPart1 = 1\nnAppIdPart2 = 1\n"
                 "sInstanceType = libvirt\n");
  Snapshot(kTestDomainUuid, "job-a");
  Snapshot(kTestDomainUuid, "job-b");
  // This map is static and outlives the engines, so entries left by other tests could influence
  // this run. It is emptied again at the end for the tests that follow.
  vscleanup::c_recentCleanupMap.clear();
  log_.Clear();
  std::string text;
  for (const char* snapshot : {"job-a", "job-b"}) {
    // Both entries go into one text and differ only in the snapshot, so a single engine run sees
    // two VMs on the same host.
    text += vsctest::VisibleCleanupString(7, "LV", "test:///default", snapshot, kTestDomainUuid,
                                          std::string("snapshot:") + snapshot);
  }
  {
    vscleanup engine;
    EXPECT_TRUE(engine.ProcessVSCleanupString(text));
  }
  EXPECT_FALSE(HasSnapshot(kTestDomainUuid, "job-a"));
  EXPECT_FALSE(HasSnapshot(kTestDomainUuid, "job-b"));
  size_t connections = 0;
  for (const std::string& message : log_.Messages()) {
    // The comparison adds 0 or 1. It asks for the exact message, so lines that merely mention the
    // host do not count.
    connections += message == "Connected to [test:///default]";
  }
  EXPECT_EQ(connections, 1u);

  // Without credentials the engine names no host first; the VM's host is
  // connected when it is cleaned.
  Snapshot(kTestDomainUuid, "job-c");
  {
    vscleanup engine;
    // An ASSERT, because CleanupVM below depends on the process set up here.
    ASSERT_TRUE(engine.CleanupProcess(7, 1, 1));
    EXPECT_TRUE(engine.CleanupVM("test:///default", "vm", kTestDomainUuid, "snapshot:job-c"));
  }
  EXPECT_FALSE(HasSnapshot(kTestDomainUuid, "job-c"));
  vscleanup::c_recentCleanupMap.clear();
}

}  // namespace

// A libvirt endpoint that takes the connection and never answers: the open
// gives up after opt.connectTimeoutSeconds instead of holding the cleanup
// (and every cleanup queued behind it) for ever.
TEST_F(LibvirtProviderTest, GivesUpOnAnEndpointThatNeverAnswers) {
  vsctest::ScopedAgentRoot root;
  const std::string path = root.Path() + "/run/silent.sock";
  SilentUnixServer silent(path);
  ASSERT_TRUE(silent.Listening());
  LibvirtVMInfo provider({"libvirt", {{"connectTimeoutSeconds", "1"}}});
  ASSERT_EQ(provider.Init(0), 1);
  auto opened = std::async(std::launch::async, [&] {
    return provider.Connect("qemu+unix:///system?socket=" + path, "alice", "s3cret", {});
  });
  const bool ended = opened.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  silent.Close();  // lets a hung open end, so the test can finish either way
  EXPECT_TRUE(ended) << "Connect still waits for an endpoint that never answers";
  EXPECT_EQ(opened.get(), 0);
  EXPECT_TRUE(Logged("did not answer within 1 s"));
  provider.Uninit(1);
}

// A URI that names a socket of its own is opened at whatever that socket is,
// and any user of the machine may have made one: libvirt hands such a peer
// the credentials when it asks for them (SASL). "localhost" in
// opt.allowedHosts does not cover it; only the whole URI spelled out does.
TEST_F(LibvirtProviderTest, AllowedHostsCoverANamedSocketOnlyWhenSpelledOut) {
  vsctest::ScopedAgentRoot root;
  const std::string path = root.Path() + "/run/other-users.sock";
  SilentUnixServer other(path);
  ASSERT_TRUE(other.Listening());
  const std::string uris[] = {
      "qemu+unix:///system?socket=" + path,
      "qemu:///system?socket=" + path,
      "test+unix:///default?mode=direct&socket=" + path,
  };
  for (const std::string& uri : uris) {
    SCOPED_TRACE(uri);
    LibvirtVMInfo provider(
        {"libvirt",
         {{"allowedHosts", "localhost, *.lab.example"}, {"connectTimeoutSeconds", "1"}}});
    ASSERT_EQ(provider.Init(0), 1);
    log_.Clear();
    EXPECT_EQ(provider.Connect(uri, "alice", "s3cret", {}), 0);
    EXPECT_FALSE(other.Reached());
    EXPECT_TRUE(Logged("is not one the application's credentials may go to"));
    provider.Uninit(1);
  }
  // Spelled out, it is the site's own choice.
  LibvirtVMInfo provider(
      {"libvirt", {{"allowedHosts", "localhost, " + uris[0]}, {"connectTimeoutSeconds", "1"}}});
  ASSERT_EQ(provider.Init(0), 1);
  EXPECT_EQ(provider.Connect(uris[0], "alice", "s3cret", {}), 0);  // it never answers
  EXPECT_TRUE(other.Reached());
  other.Close();
  provider.Uninit(1);
}
