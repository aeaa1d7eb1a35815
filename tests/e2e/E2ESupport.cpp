/*
 * Gives an end-to-end test its root and its child processes. The root's constructor writes
 * settings, a shell script as cleanup command and the application that names it, so each
 * successful cleanup becomes a line that Cleaned reads back. Spawn and SpawnAs start programs in
 * process groups of their own and put the pids on one process-wide list. The destructor of E2ERoot
 * kills those groups and empties the list, so a child started while a root exists ends with it at
 * the latest. ReadLine and ReadAll take the read ends of the pipes handed out, and the caller
 * closes them.
 */
#include "E2ESupport.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

extern char** environ;

namespace vsctest {

namespace {

std::vector<pid_t>& SpawnedGroups() {
  static std::vector<pid_t> groups;
  return groups;
}

}  // namespace

E2ERoot::~E2ERoot() {
  // A negative pid addresses the whole group, so children of a spawned program die too, even when
  // their leader has already exited.
  for (pid_t group : SpawnedGroups()) kill(-group, SIGKILL);
  SpawnedGroups().clear();
}

E2ERoot::E2ERoot(const std::string& settings) {
  WriteSettings(settings, "", 1);  // the service's debug lines show its road
  // The tests for hang and gone come before the one for fail-once, so neither uses that file up.
  // The script removes the file before it fails, which lets the next attempt succeed.
  WriteFile("cleanup.sh",
            "#!/bin/sh\n"
            "if [ \"$5\" = snapshot:hang ]; then sleep 30; fi\n"
            "if [ \"$5\" = snapshot:gone ]; then exit 99; fi\n"
            "if [ -f \"$AGENT_ROOT/fail-once\" ]; then rm \"$AGENT_ROOT/fail-once\"; exit 1; fi\n"
            "echo \"$1|$2|$3|$4|$5\" >> \"$AGENT_ROOT/cleaned\"\n",
            0755);
  WriteFile("etc/applications.ini",
            "[E2E]\nnAppIdPart1 = 4\nnAppIdPart2 = 2\nsInstanceType = command\n"
            "sCredentialsFile = e2e\nopt.timeoutSeconds = 3\nopt.command = " +
                Path() + "/cleanup.sh\n");
  WriteFile("etc/credentials/e2e", "[esx-07]\nsUser = ops\nsPassword = pw\n", 0600);
}

std::vector<std::string> E2ERoot::Cleaned() const {
  std::istringstream in(ReadFile("cleaned"));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Cleanups may end in any order, so sorting makes the result comparable. Duplicates stay in, and
  // a VM cleaned twice shows in the size.
  std::sort(lines.begin(), lines.end());
  return lines;
}

bool E2ERoot::WaitForCleaned(size_t count, int timeoutMs) const {
  return WaitFor([&] { return Cleaned().size() >= count; }, timeoutMs);
}

pid_t Spawn(const std::string& program, const std::vector<std::string>& arguments, int* output,
            const std::vector<int>& ignored) {
  int out[2] = {-1, -1};
  if (output != nullptr && pipe(out) != 0) return -1;
  // exec takes pointers to writable strings. They point into these copies, which must not change
  // once argv is filled.
  std::vector<std::string> copy = arguments;
  std::vector<char*> argv;
  std::string name = program;
  argv.push_back(&name[0]);
  for (std::string& arg : copy) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    // Parent and child both set the group: whichever runs first, it exists before the parent can
    // signal it.
    setpgid(0, 0);
    // An ignored signal stays ignored across exec, whereas a handler would be reset.
    for (int signalNumber : ignored) signal(signalNumber, SIG_IGN);
    if (output != nullptr) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
    }
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (output != nullptr) {
    // While the parent held this write end, its reader would never see the end of the output.
    close(out[1]);
    *output = out[0];
  }
  setpgid(child, child);
  // A failed fork must stay off the list: its -1, negated by the destructor, would address process
  // 1.
  if (child > 0) SpawnedGroups().push_back(child);
  return child;
}

pid_t SpawnAs(const TestUser& user, const std::string& program,
              const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment, int* output, int* errors) {
  // Everything the child needs is made before fork: it only changes its
  // identity and descriptors, then execs.
  std::vector<std::string> variables;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    bool replaced = false;
    for (const std::string& given : environment) {
      const size_t equals = given.find('=');
      // The comparison includes the equals sign. For "HOME=/x" it covers five characters, so
      // "HOME=/root" is dropped and "HOMEDIR=/y" stays.
      if (variable.compare(0, equals + 1, given, 0, equals + 1) == 0) replaced = true;
    }
    if (!replaced) variables.push_back(variable);
  }
  variables.insert(variables.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(&variable[0]);
  envp.push_back(nullptr);
  std::vector<std::string> copy = arguments;
  std::string name = program;
  std::vector<char*> argv{&name[0]};
  for (std::string& arg : copy) argv.push_back(&arg[0]);
  argv.push_back(nullptr);
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  if ((output != nullptr && pipe(out) != 0) || (errors != nullptr && pipe(err) != 0)) return -1;
  const pid_t child = fork();
  if (child == 0) {
    setpgid(0, 0);
    if (output != nullptr) dup2(out[1], STDOUT_FILENO);
    if (errors != nullptr) dup2(err[1], STDERR_FILENO);
    // Pipes that were not asked for are still -1 and are skipped, as are the standard descriptors.
    for (int fd : {out[0], out[1], err[0], err[1]}) {
      if (fd > STDERR_FILENO) close(fd);
    }
    // Exit status 126 means that the change of folder or user failed, 127 that the program could
    // not be run.
    if (chdir("/") != 0 || !BecomeUser(user)) _exit(126);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  if (output != nullptr) {
    close(out[1]);
    *output = out[0];
  }
  if (errors != nullptr) {
    close(err[1]);
    *errors = err[0];
  }
  setpgid(child, child);
  if (child > 0) SpawnedGroups().push_back(child);
  return child;
}

std::string ReadAll(int fd, int timeoutMs) {
  std::string text;
  char buffer[4096];
  for (;;) {
    pollfd wait{fd, POLLIN, 0};
    // The time limit holds for each wait and starts again after every read. A closed writer also
    // wakes poll, and the read of 0 bytes then ends the loop.
    if (poll(&wait, 1, timeoutMs) <= 0) break;
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  return text;
}

std::string ReadLine(int fd, int timeoutMs) {
  std::string line;
  char c = 0;
  // Reads byte by byte so that nothing after the newline is taken from the pipe and the next call
  // finds it. A result without a newline means that the time ran out or the output ended.
  while (line.empty() || line.back() != '\n') {
    pollfd wait{fd, POLLIN, 0};
    if (poll(&wait, 1, timeoutMs) <= 0) break;
    if (read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

int WaitExit(pid_t child) {
  // Returns the raw wait status, to be taken apart with WIFEXITED and its kin. It stays -1 when
  // waitpid fails, which does not read as a normal exit.
  int status = -1;
  waitpid(child, &status, 0);
  return status;
}

std::string Tool() { return BinDir() + "/vscleanup"; }
std::string TestJob() { return BinDir() + "/vsc_testjob"; }

}  // namespace vsctest
