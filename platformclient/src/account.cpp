/*
 * Locates the settings file from the environment and reads the station's user name and password
 * from its INI text. loadStationAccount starts with the defaults and overwrites only what the file
 * supplies, so a missing path, file or key still yields an account.
 */
#include "account.h"

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include "text.h"

namespace quillet {
namespace {

std::string trim(const std::string& s) {
    const char* ws = " \t\r\n";
    std::size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos) return {};
    std::size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

}  // namespace

std::string accountFilePath() {
    // An empty variable counts as unset, here and in the two tests below.
    if (const char* explicitPath = std::getenv("QUILLET_CONFIG"); explicitPath && *explicitPath) return explicitPath;
    std::string base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::string(home) + "/.config";
    else
        return {};
    return base + "/Orvex Tech/Quillet.conf";
}

StationAccount loadStationAccount() {
    StationAccount account;
    const std::string path = accountFilePath();
    if (path.empty()) return account;
    std::ifstream in(path);
    if (!in) return account;
    // The password is in the clear: a file left open to other users is made the user's alone.
    struct stat st {};
    // Mode 0644 has 044 under the mask 077, so it is cut to 0600; the owner's bits stay. When
    // chmod fails, a note is left and loading goes on.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0 && ::chmod(path.c_str(), st.st_mode & 07700) != 0)
        note("settings file " + path + " holds the station password and is open to other users; make it mode 0600");
    std::string line, group;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty() || line[0] == ';' || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            group = trim(line.substr(1, line.size() - 2));
            continue;
        }
        if (group != "StationAccount") continue;
        // The first '=' splits the line, so "Password = a=b" yields "a=b". A repeated key keeps
        // its last value.
        std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = trim(line.substr(0, eq));
        std::string val = trim(line.substr(eq + 1));
        if (key == "UserName")
            account.userName = val;
        else if (key == "Password")
            account.password = val;
    }
    return account;
}

}  // namespace quillet
