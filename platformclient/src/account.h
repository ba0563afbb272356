// The station's platform account, read from the library's settings file at each login.
#pragma once

#include <string>

namespace quillet {

struct StationAccount {
    std::string userName = "system";
    std::string password;  // no built-in password: it comes from the settings file
};

// Settings file: $QUILLET_CONFIG, else $XDG_CONFIG_HOME (or $HOME/.config) + "/Orvex Tech/Quillet.conf".
// INI form: group [StationAccount], keys UserName and Password. A missing file or key keeps the default.
std::string accountFilePath();
StationAccount loadStationAccount();

}  // namespace quillet
