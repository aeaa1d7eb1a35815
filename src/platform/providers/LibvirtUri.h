// The check of a libvirt URI that comes from outside (a message or a cleanup
// string names the VM host), before anything is opened with it.
//
// The URI is parsed by libxml2's URI parser, the one libvirt itself uses, so
// both read the same parts. It is accepted when:
//   - its scheme names a driver that Debian's libvirt ships, followed by
//     "//":
//       test, qemu, lxc, xen, vbox    reached through libvirt's daemon, each
//                                     also as DRIVER+TRANSPORT with one of
//                                     unix, ssh, libssh2, libssh, tls, tcp
//                                     (not ext, which runs a command);
//       esx, gsx, vpx                 VMware hosts and vCenter, over HTTPS;
//       openvz, vmwareplayer,         drivers of this machine only, which
//       vmwarews, vmwarefusion        take no host;
//   - its user part, if any, is a plain user name ([A-Za-z0-9._-], not
//     starting with "-"), its host part a DNS name or a bracketed IPv6
//     address, its port 1-65535, and it has no fragment;
//   - its path is what the driver opens: /system or /session for qemu and
//     vbox, /system (or none) for lxc and xen, /system for openvz, /session
//     for the VMware desktop drivers, none for esx and gsx, the inventory
//     path (datacenter, cluster, host) for vpx, which needs one; the test
//     drivers (test:// in this process, test+... in the daemon) take no host
//     and only /default, since any other path is a file the driver reads,
//     unless the caller allows test files (then any absolute path of
//     [A-Za-z0-9/._-]);
//   - its query, split on "&" and ";" as libvirt splits it and with names and
//     values percent-decoded, holds only parameters that pick no local file,
//     key or command and turn no check off: for the drivers behind the
//     daemon, socket (an absolute path of [A-Za-z0-9/._-]), no_tty (0 or 1)
//     and mode (auto, direct or legacy); for esx, gsx and vpx transport
//     (https only) and auto_answer (0 or 1).
// The esx, gsx and vpx drivers need a host. The whole text must be
// printable ASCII without blanks and without an encoded NUL. A refusal says
// the way round it that the site has: a bare host name, which the
// application's opt.uriTemplate turns into whatever URI it needs.
#ifndef TQPLATFORM_PROVIDERS_LIBVIRTURI_H
#define TQPLATFORM_PROVIDERS_LIBVIRTURI_H

#include <string>

// Whether |server| is written as a URI (it holds "://") rather than a name.
bool LooksLikeUri(const std::string& server);

// |uri| in the form libvirt opens: its scheme (driver and transport) in
// lower case, since libvirt matches drivers by the lower-case name only
// (QEMU:///system finds none), and its path without trailing "/", which
// libvirt's drivers refuse (qemu:///system/). Everything else as written.
std::string NormalizeLibvirtUri(const std::string& uri);

// True when |uri| (normalized) may be opened; |host| then holds its host
// part ("" when it names none). False with |why| saying what is wrong
// otherwise.
bool CheckLibvirtUri(const std::string& uri, bool allowTestFiles, std::string& host,
                     std::string& why);

// Whether the query of |uri| names a socket ("socket", however spelled):
// libvirt then connects to that socket, whatever else the URI says.
bool NamesSocket(const std::string& uri);

#endif  // TQPLATFORM_PROVIDERS_LIBVIRTURI_H
