/* vscleanup_c.h: the C interface of libvscleanup.so.
 *
 * A job process registers itself and the VMs it works with at the cleanup
 * service VSCLEANUP. When the process ends without taking a VM back (it
 * crashed, was killed, or unregistered itself with the VM still
 * registered), the service cleans that VM through the VM provider of the
 * job's application. This header is the client for C programs and for the
 * foreign-function interfaces of other languages (Python's ctypes, Go's
 * cgo): one opaque handle, plain C types, no structures, no callbacks. It
 * is the same client as the C++ class VSCleanupClient, which it wraps.
 *
 *   vsc_client* client = vsc_client_new();
 *   if (client == NULL) ...                              (out of memory)
 *   if (vsc_client_register_process(client, job_id, 17, 1) != VSC_OK ||
 *       vsc_client_register_vm(client, "esx-07", "web 01",
 *                              "6695eb01-f6a4-8304-79aa-97f2502e193f",
 *                              "snapshot:before-job") != VSC_OK)
 *     fprintf(stderr, "%s\n", vsc_client_error(client));
 *   ... work with the VM ...
 *   vsc_client_unregister_vm(client, "esx-07", "web 01",
 *                            "6695eb01-f6a4-8304-79aa-97f2502e193f",
 *                            "snapshot:before-job");      (taken back)
 *   vsc_client_unregister_process(client);
 *   vsc_client_free(client);
 *
 * A VM is named by four texts, which the service stores as given:
 *   host     the host the VM lives on: a host name of the application's
 *            credentials file, or, for the libvirt provider, a libvirt URI
 *            such as qemu:///system;
 *   name     the VM's name, for the log and `vscleanup status`;
 *   guid     the VM's unique id: for the libvirt provider the domain's UUID
 *            (`virsh domuuid NAME`); for the command provider whatever its
 *            program takes. Unregistering goes by this id;
 *   cleanup  what to clean, a cleanup text: one or more actions separated
 *            by ";", such as "snapshot:before-job" or "domain". Its grammar
 *            is in vscleanup-config(5).
 * The application is named by its two id numbers (nAppIdPart1 and
 * nAppIdPart2 of its section in applications.ini, vscleanup-config(5)).
 *
 * Results. Every operation on a handle returns VSC_OK (0) or one of the
 * vsc_status codes; vsc_client_error() then says why, in one line. Texts
 * are NUL-terminated UTF-8 (any bytes but NUL pass), copied by the call;
 * nothing keeps a pointer to them. Nothing is thrown and nothing aborts:
 * a null handle or text is VSC_ERR_ARGUMENT.
 *
 * Registering and unregistering are one-way requests: VSC_OK means the
 * request reached the service's session, not that the service acted on it
 * (the service's log tells that). A handle remembers what it registered,
 * so unregistering what it did not register fails with VSC_ERR_STATE and
 * sends nothing.
 *
 * Threads. A handle may be used from any thread. Calls on one handle are
 * serialised by a lock of the handle: a second thread waits while the
 * first one's call runs (vsc_client_handle_cleanup_string can take
 * minutes). The text of vsc_client_error() belongs to the handle and
 * lasts until its next call, from any thread: a program whose threads
 * share a handle reads it under a lock of its own that also covers the
 * call. Separate handles share nothing.
 *
 * Processes. A child of fork() may use a handle it inherited (no other
 * thread may be inside a call on it at the time of the fork): there the
 * handle has registered nothing (the registrations are the parent's) and
 * it connects a session of its own when it needs one. Freeing the handle
 * ends its session; it does not unregister anything: what is still
 * registered is cleaned once the process ends.
 */
#ifndef VSCLEANUP_VSCLEANUP_C_H
#define VSCLEANUP_VSCLEANUP_C_H

#include <stdint.h>

#include "vscleanup/VSCleanupExport.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The results of the operations. The numbers are part of the interface. */
typedef enum vsc_status {
  VSC_OK = 0,
  /* A null handle or text, or an empty VM text. Nothing was sent. */
  VSC_ERR_ARGUMENT = 1,
  /* Not possible in the handle's state: a process is registered already,
     or no process (or no such VM) is registered on this handle. Nothing
     was sent. */
  VSC_ERR_STATE = 2,
  /* The cleanup service could not be started or reached: no host, a host
     that refused the connection, or one of another user. */
  VSC_ERR_CONNECT = 3,
  /* The session to the service failed: the request was not sent, or its
     answer did not come (a time-out, a host that went away and did not
     come back). */
  VSC_ERR_SESSION = 4,
  /* The service ran the cleanup string and a VM was not cleaned, or it
     could not read the string or load the application's settings. */
  VSC_ERR_CLEANUP = 5,
  /* Memory ran out. */
  VSC_ERR_NO_MEMORY = 6
} vsc_status;

/* A client of the cleanup service; opaque. */
typedef struct vsc_client vsc_client;

/* A new client. It connects on first use. Null only when memory ran out. */
VSCLEANUP_EXPORT vsc_client* vsc_client_new(void);

/* Ends the client's session and frees it; null is allowed. Unregisters
   nothing. No call may be running on the handle meanwhile. */
VSCLEANUP_EXPORT void vsc_client_free(vsc_client* client);

/* Starts or finds the service and attaches the client's session; VSC_OK at
   once when attached already. The other operations connect by
   themselves. */
VSCLEANUP_EXPORT int vsc_client_connect(vsc_client* client);

/* Registers the calling process for job |job_id| of the application with
   the id numbers |app_id_part1| and |app_id_part2|. VSC_ERR_STATE when this
   handle has registered a process already. */
VSCLEANUP_EXPORT int vsc_client_register_process(vsc_client* client, int64_t job_id,
                                                 unsigned int app_id_part1,
                                                 unsigned int app_id_part2);

/* Unregisters the process this handle registered; a VM still registered is
   cleaned by the service at once. VSC_ERR_STATE when none is registered. */
VSCLEANUP_EXPORT int vsc_client_unregister_process(vsc_client* client);

/* Registers a VM of the registered process: the service cleans it when the
   process ends without unregistering it. The four texts are described
   above; none may be empty. */
VSCLEANUP_EXPORT int vsc_client_register_vm(vsc_client* client, const char* host, const char* name,
                                            const char* guid, const char* cleanup);

/* Takes a VM back: the service forgets every VM of the process with this
   |guid| and cleans none of them. VSC_ERR_STATE when this handle registered
   no VM with that guid. */
VSCLEANUP_EXPORT int vsc_client_unregister_vm(vsc_client* client, const char* host,
                                              const char* name, const char* guid,
                                              const char* cleanup);

/* Has the service execute |cleanup_string| now (the one-line form that
   `vscleanup generate` writes; vscleanup-config(5), CLEANUP STRINGS) and
   waits for it: VSC_OK when every VM it names was cleaned or needed no
   cleaning, VSC_ERR_CLEANUP when one was not (the error names the
   first such VM and why) or the string could not be run at all. Needs no
   registration. */
VSCLEANUP_EXPORT int vsc_client_handle_cleanup_string(vsc_client* client,
                                                      const char* cleanup_string);

/* Why the last call on |client| failed, in one line; "" after a call that
   succeeded. Valid until the next call on the handle. Never null. */
VSCLEANUP_EXPORT const char* vsc_client_error(const vsc_client* client);

/* The name of a result: "VSC_OK", "VSC_ERR_STATE" ...; never null. */
VSCLEANUP_EXPORT const char* vsc_status_name(int status);

#ifdef __cplusplus
}
#endif

#endif /* VSCLEANUP_VSCLEANUP_C_H */
