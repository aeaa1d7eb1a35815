#define _POSIX_C_SOURCE 200809L
/* A job process for the end-to-end tests, written in C against the C
 * interface as a C job would be:
 *
 *   vsc_cjob --job N --app P1:P2 [--vm HOST NAME GUID CLEANUP]...
 *            [--unregister-vms] [--unregister-process] [--exit]
 *   vsc_cjob --string TEXT
 *
 * Registers itself and its VMs, prints "ready", unregisters what it is told
 * to and waits to be killed, or exits 0 with --exit. --string runs a cleanup
 * string and exits 0, or prints the failure's status name and text and
 * exits 1. A failed call prints the same and exits 3. */
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "vscleanup/vscleanup_c.h"

enum { kMaxVMs = 16 };

static int Failed(vsc_client* client, int status, int exitCode) {
  printf("%s: %s\n", vsc_status_name(status), vsc_client_error(client));
  fflush(stdout);
  vsc_client_free(client);
  return exitCode;
}

int main(int argc, char** argv) {
  long long job = 0;
  unsigned int part1 = 0;
  unsigned int part2 = 0;
  char** vms[kMaxVMs];
  int vmCount = 0;
  int unregisterVMs = 0;
  int unregisterProcess = 0;
  int exitAfter = 0;
  const char* text = NULL;
  int i;
  int status;
  vsc_client* client;
  for (i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--string") == 0 && i + 1 < argc) {
      text = argv[++i];
    } else if (strcmp(argv[i], "--job") == 0 && i + 1 < argc) {
      job = atoll(argv[++i]);
    } else if (strcmp(argv[i], "--app") == 0 && i + 1 < argc) {
      if (sscanf(argv[++i], "%u:%u", &part1, &part2) != 2) return 2;
    } else if (strcmp(argv[i], "--vm") == 0 && i + 4 < argc && vmCount < kMaxVMs) {
      vms[vmCount++] = &argv[i + 1];
      i += 4;
    } else if (strcmp(argv[i], "--unregister-vms") == 0) {
      unregisterVMs = 1;
    } else if (strcmp(argv[i], "--unregister-process") == 0) {
      unregisterProcess = 1;
    } else if (strcmp(argv[i], "--exit") == 0) {
      exitAfter = 1;
    } else {
      fprintf(stderr, "vsc_cjob: bad argument %s\n", argv[i]);
      return 2;
    }
  }
  client = vsc_client_new();
  if (client == NULL) return 4;
  if (text != NULL) {
    status = vsc_client_handle_cleanup_string(client, text);
    if (status != VSC_OK) return Failed(client, status, 1);
    vsc_client_free(client);
    return 0;
  }
  status = vsc_client_register_process(client, (int64_t)job, part1, part2);
  if (status != VSC_OK) return Failed(client, status, 3);
  for (i = 0; i < vmCount; ++i) {
    char** vm = vms[i];
    status = vsc_client_register_vm(client, vm[0], vm[1], vm[2], vm[3]);
    if (status != VSC_OK) return Failed(client, status, 3);
  }
  printf("ready\n");
  fflush(stdout);
  for (i = 0; unregisterVMs && i < vmCount; ++i) {
    char** vm = vms[i];
    status = vsc_client_unregister_vm(client, vm[0], vm[1], vm[2], vm[3]);
    if (status != VSC_OK) return Failed(client, status, 3);
  }
  if (unregisterProcess) {
    status = vsc_client_unregister_process(client);
    if (status != VSC_OK) return Failed(client, status, 3);
  }
  if (exitAfter) {
    vsc_client_free(client);
    return 0;
  }
  for (;;) pause();
}
