/*
 * Plays one machine of a farm inside a temporary folder. The constructor fills the folder with
 * settings, a cleanup script and credentials. Host, jobs and tool are then all started through
 * Run, which sets AGENT_ROOT just for the moment of the fork, so several agents can live side by
 * side in one test process. The pids kept in host_ and jobs_ are what the Kill methods end and
 * reap.
 */
#include "FleetAgent.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "E2ESupport.h"

namespace vsctest {

FleetAgent::FleetAgent(const std::string& name, const std::string& endpoints,
                       const std::string& extra)
    : name_(name) {
  char pattern[] = "/tmp/vsc-agent-XXXXXX";
  if (mkdtemp(pattern) == nullptr) std::abort();
  root_ = pattern;
  // mkdir makes one level at a time, so a parent must stand before its subfolder in this list.
  for (const char* sub : {"/etc", "/etc/credentials", "/run", "/log"}) {
    mkdir((root_ + sub).c_str(), 0700);
  }
  // The [Fleet] section has to stay last, because the extra text is appended straight after its
  // keys.
  Write("etc/settings.ini",
        "[OnDemand]\nsHostPath = " + HostProgram() + "\n\n[Library]\nsLNVSCLEANUP = " +
            LibraryDir() + "/libvscleanup.so\n\n[Log]\nnLevel = 1\n\n" +
            "[Host]\nsPreload = VSCLEANUP\n\n"
            "[VirtualServer]\nnMaxExponentialBackOffDelayHrs = 0\n\n[Fleet]\nsEndpoints = " +
            endpoints + "\nsAgentName = " + name + "\nnLeaseSecs = 2\nnTakeoverGraceSecs = 2\n" +
            extra,
        0600);
  // Field 4 of the stat file is the parent's pid. The script notes it at the start and compares it
  // after the sleep: if the parent died meanwhile, the shell has a new one, so it exits 1 and
  // writes no line.
  Write("cleanup.sh",
        "#!/bin/sh\n"
        "host=$(awk '{print $4}' /proc/$$/stat)\n"
        "case \"$5\" in *slow*) sleep 1 ;; esac\n"
        "[ \"$(awk '{print $4}' /proc/$$/stat)\" = \"$host\" ] || exit 1\n"
        "echo \"$1|$2|$3|$4|$5\" >> \"$AGENT_ROOT/cleaned\"\n",
        0755);
  Write("etc/applications.ini",
        "[E2E]\nnAppIdPart1 = 4\nnAppIdPart2 = 2\nsInstanceType = command\n"
        "sCredentialsFile = e2e\nopt.timeoutSeconds = 10\nopt.command = " +
            root_ + "/cleanup.sh\n");
  Write("etc/credentials/e2e", "[esx-07]\nsUser = ops\nsPassword = pw\n", 0600);
}

FleetAgent::~FleetAgent() {
  // The processes go first, since a living host could still write into the tree being removed.
  KillAll();
  RemoveTree(root_);
}

void FleetAgent::Write(const std::string& relative, const std::string& text, unsigned mode) const {
  const std::string path = root_ + "/" + relative;
  // The temporary stream closes at the end of this statement, so the text is on file before the
  // mode is set. chmod also makes the mode independent of the umask.
  std::ofstream(path, std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

std::string FleetAgent::Read(const std::string& relative) const {
  std::ifstream in(root_ + "/" + relative);
  std::stringstream text;
  // A file that does not exist gives an empty string, so Cleaned is empty before the first
  // cleanup.
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> FleetAgent::Cleaned() const {
  std::istringstream in(Read("cleaned"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

pid_t FleetAgent::Run(const std::string& program, const std::vector<std::string>& arguments,
                      int* output) {
  const char* previous = std::getenv("AGENT_ROOT");
  // Copied because setenv may invalidate the pointer from getenv. The pointer itself still tells
  // an unset variable from an empty one afterwards.
  const std::string saved = previous != nullptr ? previous : "";
  setenv("AGENT_ROOT", root_.c_str(), 1);
  const pid_t pid = Spawn(program, arguments, output);
  if (previous != nullptr) {
    setenv("AGENT_ROOT", saved.c_str(), 1);
  } else {
    unsetenv("AGENT_ROOT");
  }
  return pid;
}

bool FleetAgent::StartHost() {
  // In the foreground the spawned process is the host itself, so KillHost can kill and reap it by
  // this pid.
  host_ = Run(HostProgram(), {"--foreground"});
  return WaitFor([&] { return access((root_ + "/run/ods-host.sock").c_str(), F_OK) == 0; }, 10000);
}

pid_t FleetAgent::StartJob(int job, int vms, const std::string& cleanup) {
  std::vector<std::string> arguments = {"--job", std::to_string(job), "--app", "4:2"};
  for (int v = 0; v < vms; ++v) {
    // Job 11 with two VMs gets the ids 11-0 and 11-1, thus the names vm11-0 and vm11-1.
    const std::string id = std::to_string(job) + "-" + std::to_string(v);
    for (const std::string& part :
         {std::string("--vm"), std::string("esx-07"), "vm" + id, "g" + id, cleanup}) {
      arguments.push_back(part);
    }
  }
  int out = -1;
  const pid_t pid = Run(TestJob(), arguments, &out);
  const bool ready = ReadLine(out, 20000) == "ready\n";
  close(out);
  // Kept even when the job did not get ready, so that KillJobs still ends it.
  if (pid > 0) jobs_.push_back(pid);
  return ready ? pid : -1;
}

void FleetAgent::KillHost() {
  // Without this check, kill with pid 0 would hit the test's own process group.
  if (host_ <= 0) return;
  kill(host_, SIGKILL);
  waitpid(host_, nullptr, 0);
  host_ = 0;
  // A host killed with SIGKILL cannot remove its pid file itself.
  unlink((root_ + "/run/ods-host.pid").c_str());
}

void FleetAgent::KillJobs() {
  for (pid_t job : jobs_) {
    kill(job, SIGKILL);
    waitpid(job, nullptr, 0);
  }
  jobs_.clear();
}

void FleetAgent::KillAll() {
  KillHost();
  KillJobs();
}

std::string FleetAgent::Tool(const std::vector<std::string>& arguments, int* status) {
  int out = -1;
  const pid_t pid = Run(vsctest::Tool(), arguments, &out);
  std::string text;
  char buffer[4096];
  // Reads to the end before waiting for the exit: a tool blocked on a full pipe would never exit.
  for (ssize_t got; (got = read(out, buffer, sizeof buffer)) > 0;) text.append(buffer, got);
  close(out);
  const int exit = WaitExit(pid);
  if (status != nullptr) *status = WIFEXITED(exit) ? WEXITSTATUS(exit) : -1;
  return text;
}

}  // namespace vsctest
