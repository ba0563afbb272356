// The user manager: the accounts that RTSP clients log in with and their channel rights.
//
// Accounts are read at each login from the accounts file (FERRIN_ACCOUNTS_FILE, see
// StreamApp/ServerSettings.h), one account a line in the digest form that htdigest writes:
//
//   name:realm:HA1[:rights]
//
// HA1 is the MD5 of "name:realm:password" as 32 hexadecimal digits; the realm is the server's Digest
// realm, "Login to <device identity>" ("Login to Ferrin" by default). Rights are authority texts
// separated by commas ("Monitor_01,Replay_01"); "*" or no field gives every channel. Lines beginning
// with "#" are comments. An authority text that names no channel (empty: the request's stream is a
// recording by token or by file, or of no known form) is granted only by "*" or no field. The file
// must be this user's own and no symbolic link, not readable or writable by group or others, in a
// folder of this user (or root) that group and others cannot write: any other file is refused as a
// whole. No account is built in; without the file every login is refused.
//
// A plain login (Basic) is accepted when MD5("name:realm:password") equals HA1; a Digest login when
// the client's response equals MD5("HA1:nonce:digest data").
#ifndef ORVEX_MANAGER_USERMANAGER_H
#define ORVEX_MANAGER_USERMANAGER_H

#include "Component/Component.h"

namespace Orvex {
namespace Manager {

class IUserManager : public Component::IUnknown {
public:
  static const char* interfaceName() { return "UserManager"; }
  class IFactory : public Component::IFactoryUnknown {
  public:
    virtual IUserManager* create() = 0;
  };
};

// False (logged with the file and the reason) when the accounts file is there but refused as above;
// a program that authenticates then does not start. A missing file is no reason not to start.
bool accountsFileUsable();

// Registers, once per process, the client kind "Local" that logs the accounts in and the
// "UserManager" factories of the class kinds "Local" and "Local.SHA-1".
void registerUserManager();

} // namespace Manager
} // namespace Orvex

#endif
