// TQOnDemandSvcClient: starts or finds an on-demand service and attaches
// sessions to it.
//
// The machine's system instance (the host root runs, listening on
// TqPaths::SystemRunDir()/ods-host.sock) serves every user it lets in: a
// caller whose own platform root is another one (a user other than root,
// without AGENT_ROOT) connects to it first, and uses its own root only when
// no system instance runs - unless [OnDemand] bSystemOnly is set, which
// makes that a failure with one line. A caller that the system instance's
// folder or socket keeps out fails with "permission denied: add USER to
// group GROUP" and starts nothing.
//
// A platform root's own host listens on TqPaths::RunDir()/ods-host.sock.
// SubmitTask connects to it, launching the host when nobody listens (never
// in a run folder of another user: only that user starts its host): it
// runs the program named
// by the setting [OnDemand] sHostPath (default: the ods-host installed with
// the platform library)
// with --detach, holding run/launch.lock so that many clients launching at
// once start exactly one host, and waits at most [OnDemand]
// nLaunchTimeoutSecs (default 15 s) for it to accept; a host still
// stopping, whose socket is gone, is waited out within that time and a new
// one launched after it. It then sends the
// launch request, asking the host to attach the connection to the service at
// once, and returns the host's details. Attach takes that connection over as
// the session; given details without such a connection it connects and
// attaches with an explicit request.
//
// The client talks only to its own host or the system instance: before
// connecting it checks the run folder (TqPaths::CheckRunDir), and after
// connecting the listener's SO_PEERCRED uid must be this process's
// effective uid or root (root for the system instance); otherwise
// nothing is sent, the connection is closed and the call fails with one
// logged line. The host program is opened through TqTrustedFile and that
// very descriptor is executed (fexecve). The launched host starts clean:
// only PATH (fixed), AGENT_ROOT, LANG, LC_*, TZ, XDG_RUNTIME_DIR and HOME of
// the caller's environment, no descriptor but /dev/null as 0, 1 and 2,
// default signal dispositions, an empty signal mask and a session of its
// own. The calling process's own state (umask, limits, signals) is left as
// it was.
//
// With launching turned off (SetLaunchAllowed(false)) SubmitTask only finds
// a running host: it neither starts one nor sends the launch request, which
// would load the service; the following Attach sends the explicit attach
// request, which the host refuses when the service is not running. Both
// "no host" and "service not running" are then reported with errno ESRCH.
//
// One object is used by one thread at a time.
#ifndef TQPLATFORM_TQONDEMANDSVCCLIENT_H
#define TQPLATFORM_TQONDEMANDSVCCLIENT_H

#include <string>

#include "platform/base/CUxError.h"
#include "platform/base/TqExport.h"
#include "platform/base/TqFd.h"
#include "platform/sessions/CTqNetwork.h"
#include "platform/sessions/RKSessionMessages.h"

class TQ_EXPORT TQOnDemandSvcClient {
 public:
  TQOnDemandSvcClient();
  ~TQOnDemandSvcClient();
  TQOnDemandSvcClient(const TQOnDemandSvcClient&) = delete;
  TQOnDemandSvcClient& operator=(const TQOnDemandSvcClient&) = delete;

  CUxError SubmitTask(RKSession::LaunchOnDemandServiceReq& request,
                      RKSession::LaunchOnDemandServiceDetails& details);
  CUxError Attach(RKSession::LaunchOnDemandServiceDetails& details, CTqNetwork& session);
  // Whether SubmitTask may start the host and load the service (default).
  void SetLaunchAllowed(bool allowed) { launchAllowed_ = allowed; }

  // The control socket of the platform root.
  static std::string HostSocketPath();

 private:
  // On success |connection| holds a connection to the host.
  CUxError ConnectOrLaunch(CTqNetwork& connection);
  // Connects to the machine's system instance (TqPaths::SystemRunDir()).
  // |found| is false when there is none running (its folder or its
  // listener is missing); then the error says so and the caller may look
  // elsewhere. Found, the result is the connection or why it is refused.
  CUxError ConnectSystem(CTqNetwork& connection, bool& found);
  // Starts the host program and waits for it to listen. |anotherServes|:
  // it found another host holding the root and exited.
  CUxError Launch(bool& anotherServes);

  CUxError FindRunning(RKSession::LaunchOnDemandServiceReq& request,
                       RKSession::LaunchOnDemandServiceDetails& details);

  CTqNetwork control_;  // the connection SubmitTask opened, until Attach takes it
  bool launchAllowed_ = true;
};

#endif  // TQPLATFORM_TQONDEMANDSVCCLIENT_H
