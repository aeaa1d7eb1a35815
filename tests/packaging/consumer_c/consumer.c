/* A C program built against the installed package. */
#include <stdio.h>
#include <vscleanup/VSCleanupLib.h>
#include <vscleanup/vscleanup_c.h>

int main(void) {
  vsc_client* client = vsc_client_new();
  int status;
  if (client == NULL) return 1;
  /* Nothing registered: refused without reaching for a service. */
  status = vsc_client_unregister_process(client);
  printf("%s: %s\n", vsc_status_name(status), vsc_client_error(client));
  vsc_client_free(client);
  return status == VSC_ERR_STATE && IsVSCleanupString("VSBEX -j 1") == 1 ? 0 : 1;
}
