/*
 * Signs the station in at the platform, then keeps that session alive or ends it. VkMgrlogin
 * writes the reply's TokenID into the caller's buffer, and the other two calls take a token and
 * put it into their operation path. The result of platformCall is passed on unchanged, while an
 * exception is turned into -1 so that it doesn't reach the caller.
 */
#include <quillet/VkMgr.h>

#include "account.h"
#include "frame.h"
#include "text.h"

using namespace quillet;
using web::http::methods;

int VkMgrlogin(const VkloginInfo& info, char16_t* token, int tokenSize) {
    if (!token || tokenSize <= 0) return -1;
    try {
        StationAccount account = loadStationAccount();
        value fields = orderedObject();
        setText(fields, "ClientID", info.ClientID);
        fields["UserName"] = value::string(account.userName);
        fields["Password"] = value::string(account.password);
        value body = orderedObject();
        body["Info"] = fields;
        // Kept in a local because platformCall gets a bare pointer into it, which must stay valid
        // for the whole call.
        std::u16string url = fieldText(info.URL);
        return platformCall(url.c_str(), "/qel/rest/webService/Login", methods::POST, body, [&](const value& result) {
            copyOut(token, static_cast<std::size_t>(tokenSize), textMember(result, "TokenID"), "token");
        });
    } catch (...) {
        return -1;
    }
}

int VkMgrKeepAlive(const char16_t* url, const char16_t* token) {
    if (!url || !token) return -1;
    try {
        return platformCall(url, operationPath("KeepAlive", token), methods::POST, std::nullopt);
    } catch (...) {
        return -1;
    }
}

int VkMgrLogout(const char16_t* url, const char16_t* token) {
    if (!url || !token) return -1;
    try {
        return platformCall(url, operationPath("LogOut", token), methods::POST, std::nullopt);
    } catch (...) {
        return -1;
    }
}
