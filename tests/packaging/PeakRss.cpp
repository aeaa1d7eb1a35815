// vsc_peakrss PROGRAM [ARGS...]: runs PROGRAM and prints its peak resident
// set size in KiB (the kernel's VmHWM when it ended, from wait4's rusage).
// Exits with PROGRAM's exit status (125 when it could not be run).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vsc_peakrss PROGRAM [ARGS...]\n");
    return 125;
  }
  const pid_t child = fork();
  if (child < 0) return 125;
  if (child == 0) {
    execv(argv[1], argv + 1);
    _exit(125);
  }
  int status = 0;
  rusage usage{};
  if (wait4(child, &status, 0, &usage) != child) return 125;
  std::printf("%ld\n", usage.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 125;
}
