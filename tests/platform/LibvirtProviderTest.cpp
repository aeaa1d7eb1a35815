// The libvirt provider against libvirt's test driver: test:///default is in
// this process and shared by every connection open at the same time, so the
// fixture holds one open to set things up and to look at the results.
#include <gtest/gtest.h>
#include <libvirt/libvirt.h>
#include <libvirt/virterror.h>

#include <cstring>
#include <memory>

#include "TestSupport.h"
#include "platform/providers/LibvirtVMInfo.h"
#include "vscleanup/vscleanup.h"

namespace {

constexpr char kTestDomainUuid[] = "6695eb01-f6a4-8304-79aa-97f2502e193f";
constexpr char kSecondUuid[] = "11111111-2222-3333-4444-555555555555";

class LibvirtProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_.reset(static_cast<LibvirtVMInfo*>(IVMInfo::CreateObject(type_)));
    ASSERT_TRUE(provider_);
    ASSERT_EQ(provider_->Init(0), 1);  // also silences libvirt's own printing
    holder_ = virConnectOpen("test:///default");
    ASSERT_NE(holder_, nullptr);
    ASSERT_EQ(provider_->Connect("test:///default", "", "", {}), 1);
  }
  void TearDown() override {
    provider_->Uninit(1);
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
  int Clean(const std::string& guid, const std::string& text) {
    MountCtx context;
    context.vmName = "vm";
    context.vmGuid = guid;
    context.vmHost = "test:///default";
    context.jobId = 42;
    context.cleanupText = text;
    return provider_->CleanupMountedVM(context);
  }
  bool Logged(const std::string& part) const { return log_.ContainsPart(part); }

  vsctest::CapturingLog log_;
  VirtualServerInstanceType type_{"libvirt", {}};
  struct Deleter {
    void operator()(IVMInfo* object) const { IVMInfo::DeleteObject(object); }
  };
  std::unique_ptr<LibvirtVMInfo, Deleter> provider_;
  virConnectPtr holder_ = nullptr;
};

TEST_F(LibvirtProviderTest, DeletesSnapshotsAndCountsGoneOnesAsCleaned) {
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
  virStorageVolPtr volume = virStorageVolCreateXML(
      pool, "<volume><name>job.img</name><capacity>1048576</capacity></volume>", 0);
  ASSERT_NE(volume, nullptr);
  virStorageVolFree(volume);
  virStoragePoolFree(pool);
  EXPECT_EQ(Clean(kTestDomainUuid, "volume:/default-pool/job.img"), 1);
  virStorageVolPtr gone = virStorageVolLookupByPath(holder_, "/default-pool/job.img");
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(Clean(kTestDomainUuid, "volume:/default-pool/job.img"), 1);  // gone already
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

TEST_F(LibvirtProviderTest, ChecksUrisFromOutside) {
  struct Case {
    const char* server;
    const char* user;
    const char* uri;  // "" when refused
  } cases[] = {
      {"test:///default", "", "test:///default"},
      {"qemu+tls://h.example/system", "", "qemu+tls://h.example/system"},
      {"test+unix:///default?socket=/run/x/libvirt-sock", "",
       "test+unix:///default?socket=/run/x/libvirt-sock"},
      {"bogus://x/", "", ""},
      {"qemu+ext:///system?command=/bin/sh", "", ""},
      {"qemu+ssh://h/system?netcat=/tmp/evil", "", ""},
      {"qemu+libssh2://h/system?known_hosts_verify=ignore", "", ""},
      {"test:///default bad", "", ""},
      {"esx-07.lab", "root", "qemu+libssh2://root@esx-07.lab/system?known_hosts="},
      {"esx-07", "", "qemu+libssh2://esx-07/system?known_hosts="},
      {"esx 07", "", ""},
      {"host/../x", "", ""},
      {"-oProxyCommand", "", ""},
  };
  for (const Case& c : cases) {
    std::string why;
    const std::string uri = provider_->UriFor(c.server, c.user, why);
    if (std::string(c.uri).empty()) {
      EXPECT_EQ(uri, "") << c.server;
      EXPECT_FALSE(why.empty()) << c.server;
    } else {
      EXPECT_EQ(uri.compare(0, std::strlen(c.uri), c.uri), 0) << c.server << " -> " << uri;
    }
  }
  // The user name is encoded, not spliced into the URI as it is.
  std::string why;
  EXPECT_EQ(provider_->UriFor("h", "a@b/c", why).compare(0, 27, "qemu+libssh2://a%40b%2Fc@h/"), 0);
  EXPECT_EQ(provider_->Connect("bogus://x/", "", "", {}), 0);
  EXPECT_TRUE(Logged("the URI scheme \"bogus\" is not allowed"));
}

TEST_F(LibvirtProviderTest, AnswersCredentialsOnceAndNeverLogsThePassword) {
  vsctest::ScopedAgentRoot root;
  root.WriteFile("node.xml", "<node><auth><user password='s3cret-pw'>alice</user></auth></node>");
  const std::string uri = "test://" + root.Path() + "/node.xml";
  EXPECT_EQ(provider_->Connect(uri, "alice", "s3cret-pw", {}), 1);
  EXPECT_EQ(provider_->Connect(uri, "alice", "wrong-pw", {}), 0);
  EXPECT_EQ(provider_->Connect(uri, "alice", "", {}), 0);
  EXPECT_EQ(provider_->Connect(uri, "mallory", "s3cret-pw", {}), 0);
  EXPECT_TRUE(Logged("Cannot connect to [" + uri + "]"));
  for (const std::string& message : log_.Messages()) {
    EXPECT_EQ(message.find("s3cret-pw"), std::string::npos) << message;
    EXPECT_EQ(message.find("wrong-pw"), std::string::npos) << message;
  }
}

// The engine's road through this provider: two VMs on one host, one
// connection, two cleanups.
TEST_F(LibvirtProviderTest, EngineCleansTwoVMsOverOneConnection) {
  vsctest::ScopedAgentRoot root;
  root.WriteFile("etc/applications.ini",
                 "[LV]\nnAppIdPart1 = 1\nnAppIdPart2 = 1\n"
                 "sInstanceType = libvirt\n");
  Snapshot(kTestDomainUuid, "job-a");
  Snapshot(kTestDomainUuid, "job-b");
  vscleanup::c_recentCleanupMap.clear();
  log_.Clear();
  std::string text;
  for (const char* snapshot : {"job-a", "job-b"}) {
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
    connections += message == "Connected to [test:///default]";
  }
  EXPECT_EQ(connections, 1u);

  // Without credentials the engine names no host first; the VM's host is
  // connected when it is cleaned.
  Snapshot(kTestDomainUuid, "job-c");
  {
    vscleanup engine;
    ASSERT_TRUE(engine.CleanupProcess(7, 1, 1));
    EXPECT_TRUE(engine.CleanupVM("test:///default", "vm", kTestDomainUuid, "snapshot:job-c"));
  }
  EXPECT_FALSE(HasSnapshot(kTestDomainUuid, "job-c"));
  vscleanup::c_recentCleanupMap.clear();
}

}  // namespace
