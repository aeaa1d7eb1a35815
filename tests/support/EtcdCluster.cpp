/*
 * Runs an etcd cluster as child processes of the test and reaches it through the store module,
 * through etcdctl and by signals. The constructor only picks ports and names; Start forks the
 * members and then repeats a write until the cluster takes it. A pid of 0 in pids_ means that the
 * member is not running, and starting, signalling, Ctl and Leader all go by it. Ports, data
 * folders and started_ outlive a Kill, so a member comes back as itself.
 */
#include "EtcdCluster.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <stdexcept>

#include "HostTestSupport.h"
#include "TestSupport.h"
#include "platform/fleet/TqFleetModule.h"

namespace vsctest {

namespace {

// Binding to port 0 makes the kernel choose an unused port, which getsockname then reads back. The
// socket is closed before the return, so a member can bind the port itself. The result is 0 when
// either call fails.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

std::string Url(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

bool HaveEtcd() {
  return access("/usr/bin/etcd", X_OK) == 0 &&
         access((FleetModuleDir() + "/etcd.so").c_str(), R_OK) == 0;
}

std::string FleetModuleDir() { return LibraryDir() + "/tqagent/fleet"; }

EtcdCluster::EtcdCluster(size_t members) {
  char pattern[] = "/tmp/vsc-etcd-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  // etcd mixes the token into its cluster and member ids, so a random one keeps clusters of test
  // runs side by side from taking each other for their own.
  token_ = "vsc-" + std::to_string(std::random_device()());
  for (size_t i = 0; i < members; ++i) {
    clientPorts_.push_back(FreePort());
    peerPorts_.push_back(FreePort());
    pids_.push_back(0);
    started_.push_back(false);
  }
  TqFleetModule::SetFolderForTesting(FleetModuleDir());
}

EtcdCluster::~EtcdCluster() {
  for (size_t i = 0; i < pids_.size(); ++i) Kill(i);
  RemoveTree(root_);
}

bool EtcdCluster::StartMember(size_t i) {
  if (pids_[i] > 0) return true;
  std::string cluster;
  // Each member gets the whole list, running or not, since etcd needs the same initial cluster
  // everywhere. Two members give "m0=URL0,m1=URL1".
  for (size_t m = 0; m < peerPorts_.size(); ++m) {
    cluster +=
        (m == 0 ? "" : ",") + std::string("m") + std::to_string(m) + "=" + Url(peerPorts_[m]);
  }
  const std::string name = "m" + std::to_string(i);
  std::vector<std::string> arguments = {
      "/usr/bin/etcd",
      "--name=" + name,
      "--data-dir=" + root_ + "/" + name,
      "--listen-client-urls=" + Url(clientPorts_[i]),
      "--advertise-client-urls=" + Url(clientPorts_[i]),
      "--listen-peer-urls=" + Url(peerPorts_[i]),
      "--initial-advertise-peer-urls=" + Url(peerPorts_[i]),
      "--initial-cluster=" + cluster,
      "--initial-cluster-token=" + token_,
      std::string("--initial-cluster-state=") + (started_[i] ? "existing" : "new"),
      "--heartbeat-interval=50",
      "--election-timeout=500",
      "--logger=zap",
      "--log-level=error",
      "--log-outputs=" + root_ + "/" + name + ".log",
  };
  // The pointers lead into the strings of |arguments|, which must stay unchanged until execv. The
  // array is built before the fork, so the child has nothing to allocate.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(&argument[0]);
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // A process group of its own keeps terminal signals meant for the test, such as Ctrl-C, away
    // from the member.
    setpgid(0, 0);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execv(argv[0], argv.data());
    // Reached only when execv fails; _exit leaves the test's exit handlers and buffered output
    // alone in the child.
    _exit(127);
  }
  if (child < 0) return false;
  pids_[i] = child;
  // Kill never clears this, so a later start passes "existing" and the member rejoins with its old
  // data folder.
  started_[i] = true;
  return true;
}

bool EtcdCluster::Start(int timeoutMs) {
  for (size_t i = 0; i < pids_.size(); ++i) {
    if (!StartMember(i)) return false;
  }
  std::unique_ptr<ITqFleetStore> store = Store();
  if (!store) return false;
  return WaitFor(
      [&] {
        bool applied = false;
        // etcd commits a write only with a leader and a majority, so one success shows that the
        // election is over. Each try overwrites lastError_, which leaves the last reason after a
        // time-out.
        CUxError error = store->Commit({}, {TqFleetOp::Put("/vsc-test/ready", "1")}, applied);
        lastError_ = error.Message();
        return !error.IsError();
      },
      timeoutMs);
}

void EtcdCluster::Kill(size_t i) {
  if (pids_[i] <= 0) return;
  kill(pids_[i], SIGCONT);
  kill(pids_[i], SIGKILL);
  // Waiting reaps the child, so its ports and data folder are released before StartMember can use
  // them again. The 0 that follows makes a second Kill, such as the destructor's, do nothing.
  waitpid(pids_[i], nullptr, 0);
  pids_[i] = 0;
}

void EtcdCluster::Pause(size_t i) {
  if (pids_[i] > 0) kill(pids_[i], SIGSTOP);
}

void EtcdCluster::Resume(size_t i) {
  if (pids_[i] > 0) kill(pids_[i], SIGCONT);
}

std::string EtcdCluster::Endpoint(size_t i) const {
  return "127.0.0.1:" + std::to_string(clientPorts_[i]);
}

std::string EtcdCluster::Endpoints() const {
  std::string out;
  for (size_t i = 0; i < clientPorts_.size(); ++i) out += (i == 0 ? "" : ", ") + Endpoint(i);
  return out;
}

std::string EtcdCluster::Ctl(const std::string& arguments, int* status, int member) const {
  std::string endpoints;
  for (size_t i = 0; i < clientPorts_.size(); ++i) {
    // A paused member still has its pid and stays among the endpoints; a killed one is left out.
    if (pids_[i] > 0 && (member < 0 || static_cast<size_t>(member) == i)) {
      endpoints += (endpoints.empty() ? "" : ",") + Endpoint(i);
    }
  }
  // The shell parses |arguments|, so any quoting in it counts. Error output is joined to the
  // result, and timeout ends a call that hangs after 10 seconds.
  const std::string command =
      "ETCDCTL_API=3 timeout 10 etcdctl --dial-timeout=2s --endpoints=" + endpoints + " " +
      arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  std::string out;
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t got = 0;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
  const int result = pclose(pipe);
  if (status != nullptr) *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
  return out;
}

int EtcdCluster::Leader() const {
  for (size_t i = 0; i < clientPorts_.size(); ++i) {
    if (pids_[i] <= 0) continue;
    const std::string out = Ctl("endpoint status -w fields", nullptr, static_cast<int>(i));
    // One endpoint's fields: the member leads when its id is the leader's.
    auto field = [&](const std::string& name) {
      // The name is followed by its closing quote and " : ", so the value starts name.size() + 5
      // after the opening quote: 11 for "Leader". It runs to the end of the line.
      const size_t at = out.find("\"" + name + "\" : ");
      return at == std::string::npos
                 ? std::string()
                 : out.substr(at + name.size() + 5, out.find('\n', at) - at - name.size() - 5);
    };
    // A member that does not answer yields two empty fields, which would compare equal; the first
    // test keeps it from passing as the leader.
    if (!field("MemberID").empty() && field("MemberID") == field("Leader")) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

std::unique_ptr<ITqFleetStore> EtcdCluster::Store(const std::string& user,
                                                  const std::string& password) const {
  TqFleetConnection connection;
  // Stopped members are listed too, so the store can still reach them once they are started again.
  for (size_t i = 0; i < clientPorts_.size(); ++i) connection.endpoints.push_back(Endpoint(i));
  connection.user = user;
  connection.password = password;
  connection.requestTimeoutMs = 1000;
  std::string why;
  std::unique_ptr<ITqFleetStore> store = TqFleetModule::Open(connection, why);
  if (!store) lastError_ = why;
  return store;
}

std::vector<TqFleetKeyValue> EtcdCluster::List(const std::string& prefix) const {
  std::vector<TqFleetKeyValue> found;
  std::unique_ptr<ITqFleetStore> store = Store();
  // A failed listing may have filled in part of the keys; clearing them makes an error look like
  // an empty prefix.
  if (!store || store->List(prefix, found).IsError()) found.clear();
  return found;
}

}  // namespace vsctest
