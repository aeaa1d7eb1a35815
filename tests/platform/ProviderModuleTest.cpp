// The provider modules as the host uses them: loaded on the first request
// for their instance type, and only when their file is one that no other
// user can have changed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "TestSupport.h"
#include "platform/appmgr/IVMInfo.h"
#include "platform/appmgr/VMInfoModules.h"
#include "platform/settings/TqTrustedFile.h"

namespace {

using Provider = std::unique_ptr<IVMInfo, void (*)(IVMInfo*)>;

// Pairs the object with DeleteObject, the counterpart of CreateObject. A null result means that no
// provider could be made; it tests as false, and unique_ptr then calls no deleter.
Provider Create(const VirtualServerInstanceType& type) {
  return {IVMInfo::CreateObject(type), IVMInfo::DeleteObject};
}

// Searches the paths of the files mapped into this process, read afresh on each call. Part of a
// path is enough, so "libvirt.so" matches a module of that name as well as the library behind it.
bool Mapped(const std::string& part) {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find(part) != std::string::npos;
}

// The count includes ".", ".." and the descriptor opendir itself uses, so it means something only
// when compared with another count taken the same way.
size_t OpenDescriptors() {
  size_t count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++count;
    closedir(dir);
  }
  return count;
}

void Copy(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  out.close();
  // The mode is set explicitly because the umask cuts the one a new file gets: under umask 022
  // open.so would come out as 0644, and nothing would be writable by others.
  ASSERT_EQ(chmod(to.c_str(), mode), 0) << to;
}

TEST(ProviderModuleTest, LoadsEachProviderOnItsFirstUse) {
  EXPECT_EQ(VMInfoModules::Folder(), VSC_PROVIDER_DIR);
  // Has to run before the first libvirt request in this process, since a library once mapped may
  // stay mapped.
  EXPECT_FALSE(Mapped("libvirt.so")) << "linked with the platform library";
  vsctest::CapturingLog log;

  Provider command = Create({"command", {{"command", "/bin/true"}}});
  ASSERT_TRUE(command);
  EXPECT_STREQ(command->TypeName(), "command");
  EXPECT_EQ(command->Init(0), 1);
  EXPECT_FALSE(Mapped("libvirt.so"));

  Provider libvirt = Create({"libvirt", {}});
  ASSERT_TRUE(libvirt);
  ASSERT_EQ(libvirt->Init(0), 1);
  EXPECT_EQ(libvirt->Connect("test:///default", "", "", {}), 1);
  EXPECT_TRUE(Mapped("libvirt.so"));
  libvirt->Uninit(1);
  Provider second = Create({"libvirt", {}});  // loaded once, registered since
  EXPECT_TRUE(second);

  EXPECT_FALSE(Create({"nosuchprovider", {}}));
  EXPECT_TRUE(log.ContainsPart("No VM provider [nosuchprovider]: " VSC_PROVIDER_DIR
                               "/nosuchprovider.so does not exist"));
}

TEST(ProviderModuleTest, LoadsOnlyModulesNoOtherUserCanChange) {
  vsctest::ScopedAgentRoot root;
  const std::string folder = root.Path() + "/providers";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string module = std::string(VSC_PROVIDER_DIR) + "/command.so";
  Copy(module, folder + "/open.so", 0666);
  Copy(module, folder + "/group.so", 0775);
  Copy(module, folder + "/target.so", 0755);
  // target.so itself has an acceptable owner and mode, so the refusal of link.so rests on the link
  // alone.
  ASSERT_EQ(symlink((folder + "/target.so").c_str(), (folder + "/link.so").c_str()), 0);
  ASSERT_EQ(mkdir((folder + "/folder.so").c_str(), 0755), 0);
  Copy(VSC_TESTSERVICE_PATH, folder + "/service.so", 0755);
  Copy(module, folder + "/command.so", 0755);
  // Giving a file to another user takes root, so the foreign case exists only then.
  const bool root_user = geteuid() == 0;
  if (root_user) {
    Copy(module, folder + "/foreign.so", 0755);
    ASSERT_EQ(chown((folder + "/foreign.so").c_str(), 65534, 65534), 0);
  }
  VMInfoModules::SetFolderForTesting(folder);

  // "../providers/command" leads back to the good command.so copied above, so only a check of the
  // name itself can refuse it.
  struct Case {
    std::string name;
    std::string why;
  } cases[] = {
      {"open", "open.so (owner " + TqTrustedFile::DescribeUser(geteuid()) +
                   ", mode 0666) is writable by group or others"},
      {"group", "group.so (owner " + TqTrustedFile::DescribeUser(geteuid()) +
                    ", mode 0775) is writable by group or others"},
      {"link", "link.so is a symbolic link; refusing it"},
      {"folder", "folder.so is not a regular file"},
      {"missing", "missing.so does not exist"},
      {"../providers/command", "is not a provider name"},
      {"service", "service.so does not export TqRegisterVMInfoProvider"},
      {"target", "its module registered none by that name"},  // a good file, but "command"'s
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  if (root_user) all.push_back({"foreign", "foreign.so belongs to uid 65534 (nobody), mode 0755"});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    vsctest::CapturingLog log;
    EXPECT_FALSE(Create({c.name, {}}));
    EXPECT_TRUE(log.ContainsPart(c.why)) << (log.Messages().empty() ? "" : log.Messages().back());
  }

  // A module that loaded but serves no such provider is asked again on
  // each request; asking again holds no further descriptor of it.
  for (const char* name : {"service", "target"}) {
    SCOPED_TRACE(name);
    vsctest::CapturingLog log;
    // This first request comes before the baseline, so whatever it keeps open is already counted;
    // one descriptor leaked per request would then show as 20 more.
    EXPECT_FALSE(Create({name, {}}));
    const size_t before = OpenDescriptors();
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(Create({name, {}}));
    EXPECT_EQ(OpenDescriptors(), before);
  }

  // The same module from a trusted file loads and serves.
  VMInfoRegistry::Unregister("command");
  // The module tried as "target" is a copy of the command module and may have registered "command"
  // itself. Without the Unregister, that registration could answer here and command.so in this
  // folder would not be tried.
  Provider command = Create({"command", {{"command", "/bin/true"}}});
  ASSERT_TRUE(command);
  EXPECT_EQ(command->Init(0), 1);
  VMInfoModules::SetFolderForTesting("");
}

}  // namespace
