// CommandVMInfo: the VM provider for sites whose hypervisor is driven by a
// command-line tool (instance type "command").
//
// The application names the program and its limits:
//   opt.command = /usr/local/lib/cleanup-vm   (absolute path; required)
//   opt.timeoutSeconds = 300                  (then the program is killed)
//   opt.maxOutputBytes = 65536                (output kept for the log)
//
// For each VM the program runs without a shell as
//   <command> <vm host> <vm name> <vm guid> <job id> <cleanup text>
// with the user name and the password as two lines on its standard input
// and nothing from them in its arguments or environment. The environment
// holds PATH and, when set, AGENT_ROOT. Exit status 0 means cleaned;
// kNothingToCleanStatus (99) means nothing was there to clean (the VM counts
// as cleaned and is reported as gone already); any other status, a signal,
// or an end that cannot be learnt is a failure. Its
// standard output and error go to the platform log, one line each marked as
// the command's output, password masked, up to the limit; past
// the time-out its whole process group is killed and the cleanup fails.
// Every process the program starts ends with it (ChildProcess.h: a cgroup
// of its own where the host may make one, else the host reaps and kills
// what it leaves behind).
// Nothing a message or a cleanup string carries can choose what is run.
// Init refuses a program that is not set, not given by absolute path, not
// executable, or that others than this user and root could have chosen or
// changed, by the rule of TqTrustedFile (links followed as for libraries).
// CheckOptions applies the same rule without running anything.
#ifndef TQPLATFORM_PROVIDERS_COMMANDVMINFO_H
#define TQPLATFORM_PROVIDERS_COMMANDVMINFO_H

#include <string>

#include "platform/appmgr/IVMInfo.h"
#include "platform/log/EvDebug.h"
#include "platform/providers/CommandOutput.h"

class CommandVMInfo final : public IVMInfo {
 public:
  // The exit status by which the program says that nothing was there to
  // clean.
  static constexpr int kNothingToCleanStatus = 99;

  explicit CommandVMInfo(const VirtualServerInstanceType& type);
  ~CommandVMInfo() override;

  int Init(int flags) override;
  int Uninit(int flags) override;
  int Connect(const std::string& server, const std::string& user, const std::string& password,
              const std::list<SHostCredentials>& credentials) override;
  int Disconnect() override;
  int CleanupMountedVM(MountCtx& context) override;
  const char* TypeName() const override { return "command"; }
  // True when the last program ran past opt.timeoutSeconds (or was stopped
  // because the host stops).
  bool LastCallTimedOut() const override { return timedOut_; }
  std::vector<SOptionProblem> CheckOptions(const std::list<SHostCredentials>& credentials) override;

 private:
  void Forget();
  void LogOutput(const CommandOutput& output, const MountCtx& context);

  VirtualServerInstanceType type_;
  EvDebug log_;
  std::string command_;
  int timeoutSeconds_ = 300;
  size_t maxOutputBytes_ = 64 * 1024;
  bool connected_ = false;
  bool timedOut_ = false;
  std::string server_;
  std::string user_;
  std::string password_;
};

#endif  // TQPLATFORM_PROVIDERS_COMMANDVMINFO_H
