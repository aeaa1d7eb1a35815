// A stand-in for the on-demand host, listening where clients look for it.
// It answers launch and attach requests as told, records every message a
// session carries and answers cleanup requests as told; status and run
// requests get the closing message of their stream at once.
#ifndef VSCLEANUP_TESTS_CLIENT_FAKEHOST_H
#define VSCLEANUP_TESTS_CLIENT_FAKEHOST_H

#include <sys/types.h>

#include <atomic>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/TqFd.h"
#include "platform/messages/RKMessageBase.h"
#include "platform/sessions/CTqNetwork.h"

namespace vsctest {

class FakeHost {
 public:
  struct Options {
    int launchStatus = 0;  // non-zero: the launch fails
    bool attachAtLaunch = true;
    int attachStatus = 0;      // for explicit attach requests
    int closeAfterAttach = 0;  // this many sessions end right after they attached
    enum Answer { kStatus, kWrongClass, kClose } answer = kStatus;
    long long status = 0;  // of the cleanup answer
  };

  explicit FakeHost(Options options);
  ~FakeHost();

  int Launches() const { return launches_; }
  int Attaches() const { return attaches_; }
  int SessionsClosed() const { return closed_; }
  std::vector<RKMessageBase> Received() const;
  // The process at the other end of the session each of those came on.
  std::vector<pid_t> Senders() const;

 private:
  void AcceptLoop();
  void Serve(TqFd connection);

  Options options_;
  TqFd listener_;
  int stop_[2];
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::list<std::thread> servers_;
  std::vector<CTqNetwork*> live_;
  std::vector<RKMessageBase> received_;
  std::vector<pid_t> senders_;
  std::atomic<int> launches_{0};
  std::atomic<int> closing_{0};
  std::atomic<int> attaches_{0};
  std::atomic<int> closed_{0};
};

}  // namespace vsctest

#endif  // VSCLEANUP_TESTS_CLIENT_FAKEHOST_H
