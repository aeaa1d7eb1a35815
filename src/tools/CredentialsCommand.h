// The "credentials set" command of the vscleanup tool: writes or replaces
// one host's credential in an application's credentials file.
#ifndef VSCLEANUP_TOOLS_CREDENTIALSCOMMAND_H
#define VSCLEANUP_TOOLS_CREDENTIALSCOMMAND_H

#include <string>

namespace tool {

// Writes host |host| of application |app| (a section of applications.ini
// naming its sCredentialsFile): sPassword = |password| and, when |user| is
// given (non-null), sUser = *user; a user set before stays otherwise. The
// file is created when absent; it is replaced atomically under the INI
// file's lock and is always mode 0600 and the caller's. False, with
// |problem| saying why, when nothing was written.
bool SetCredential(const std::string& app, const std::string& host, const std::string* user,
                   const std::string& password, std::string& written, std::string& problem);

// vscleanup credentials set APP HOST [--user U]; the password comes from
// the terminal without echo, or from the first line of standard input when
// that is not a terminal.
int CredentialsCommand(int argc, char** argv);

}  // namespace tool

#endif  // VSCLEANUP_TOOLS_CREDENTIALSCOMMAND_H
