// The check of a libvirt URI that comes from outside (a message or a cleanup
// string names the VM host), before anything is opened with it.
//
// The URI is parsed by libxml2's URI parser, the one libvirt itself uses, so
// both read the same parts. It is accepted when:
//   - its scheme is one of test, test+unix, qemu, qemu+unix, qemu+ssh,
//     qemu+libssh2, qemu+libssh, qemu+tls, qemu+tcp (written in lower case)
//     followed by "//";
//   - its user part, if any, is a plain user name ([A-Za-z0-9._-], not
//     starting with "-"), its host part a DNS name or a bracketed IPv6
//     address, its port 1-65535, and it has no fragment;
//   - its path is /system or /session for the qemu drivers; the test drivers
//     (test:// in this process, test+unix:// in the daemon) take no host and
//     only /default, since any other path is a file the driver reads, unless
//     the caller allows test files (then any absolute path of
//     [A-Za-z0-9/._-]);
//   - its query, split on "&" and ";" as libvirt splits it and with names and
//     values percent-decoded, holds only socket (an absolute path of
//     [A-Za-z0-9/._-]), no_tty (0 or 1) and mode (auto, direct or legacy).
// The whole text must be printable ASCII without blanks and without an
// encoded NUL.
#ifndef TQPLATFORM_PROVIDERS_LIBVIRTURI_H
#define TQPLATFORM_PROVIDERS_LIBVIRTURI_H

#include <string>

// Whether |server| is written as a URI (it holds "://") rather than a name.
bool LooksLikeUri(const std::string& server);

// True when |uri| may be opened; |host| then holds its host part ("" when it
// names none). False with |why| saying what is wrong otherwise.
bool CheckLibvirtUri(const std::string& uri, bool allowTestFiles, std::string& host,
                     std::string& why);

// Whether the query of |uri| names a socket ("socket", however spelled):
// libvirt then connects to that socket, whatever else the URI says.
bool NamesSocket(const std::string& uri);

#endif  // TQPLATFORM_PROVIDERS_LIBVIRTURI_H
