"""A job process for the end-to-end tests, using the Python module as a job
would:

  PyJob.py MODE JOB P1:P2 HOST NAME GUID CLEANUP
  PyJob.py string TEXT

MODE wait: registers itself and the VM for a block, prints "ready" and waits
in the block to be killed. exit: leaves the block normally and exits 0.
raise: leaves the block by an exception, prints "raised" and waits.
string: has the service run TEXT; exits 0, or prints the failure's status
and text and exits 1.
"""
import signal
import sys

import vscleanup


def wait():
    while True:
        signal.pause()


def main(argv):
    if argv[1] == "string":
        try:
            with vscleanup.Client() as client:
                client.handle_cleanup_string(argv[2])
        except vscleanup.VSCleanupError as error:
            print(f"{error.status.name}: {error}", flush=True)
            return 1
        return 0
    mode, job, app = argv[1], int(argv[2]), argv[3]
    vm = argv[4:8]
    try:
        with vscleanup.registered_vm(job, app, *vm):
            print("ready", flush=True)
            if mode == "wait":
                wait()
            if mode == "raise":
                raise RuntimeError("the job failed")
    except RuntimeError:
        print("raised", flush=True)
        wait()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
