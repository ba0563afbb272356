/*
 * Carries the station's reports, camera bindings and lookups to the platform, one platformCall per
 * function. Reports wrap their fields in an "Info" object and pass back platformCall's result;
 * lookups add a callback that copies members of the reply into the caller's memory. Both need the
 * session token, which becomes part of the operation path. A null pointer argument gives -1 before
 * a request is built, and an exception is caught and also becomes -1. No state is kept here
 * between calls.
 */
#include <quillet/VkMgr.h>

#include "frame.h"
#include "text.h"
#include "users.h"

using namespace quillet;
using web::http::methods;

namespace {

// Puts the fields under the one member "Info", the envelope of the request bodies here except that
// of VkMgrGetPoliceID, which sends its DeviceID at the top level.
value wrapInfo(value fields) {
    value body = orderedObject();
    body["Info"] = std::move(fields);
    return body;
}

value deviceIdInfo(const char16_t* deviceId) {
    value fields = orderedObject();
    setText(fields, "DeviceID", fromC(deviceId));
    return wrapInfo(fields);
}

// The officer-to-camera binding a bind request and a version report both open with, in wire order.
template <class Info>
value bindingFields(const Info& info) {
    // Works for any struct with these five members. Fields set later follow them, as DeviceVersion
    // does in VkMgrUploadDevVersion.
    value fields = orderedObject();
    setText(fields, "UserID", info.UserID);
    setText(fields, "DeviceID", info.DeviceID);
    setText(fields, "PoliceID", info.PoliceID);
    setText(fields, "PoliceName", info.PoliceName);
    setText(fields, "Department", info.Department);
    return fields;
}

// A member that is present and not null.
bool given(const value& object, const char* name) { return object.has_field(name) && !object.at(name).is_null(); }

// N is deduced from the array, so the limit handed to copyOut can't drift from the field's real
// size; a plain pointer won't compile here. An absent or null member leaves the field as it was.
template <std::size_t N>
void copyIfGiven(const value& object, const char* name, char16_t (&field)[N]) {
    if (given(object, name)) copyOut(field, N, textMember(object, name), name);
}

}  // namespace

// Overwrites only what the element supplies, so a caller who needs to recognise missing members
// must clear `user` beforehand. Without withDevices the DeviceID list is left alone even if the
// reply has one.
void quillet::fillUser(const value& element, VkUserInfo& user, bool withDevices) {
    copyIfGiven(element, "UserID", user.UserID);
    copyIfGiven(element, "PoliceID", user.PoliceID);
    copyIfGiven(element, "PoliceName", user.PoliceName);
    copyIfGiven(element, "Department", user.Department);
    copyIfGiven(element, "DepartmentName", user.DepartmentName);
    // Keeps the low 16 bits and reads them as signed: 40000 is stored as -25536, and 65537 as 1.
    if (given(element, "ID")) user.ID = static_cast<int16_t>(static_cast<uint16_t>(element.at("ID").as_integer() & 0xFFFF));
    if (withDevices && given(element, "DeviceID") && element.at("DeviceID").is_array()) {
        const auto& ids = element.at("DeviceID").as_array();
        // Takes at most the first 100 ids: of 130, the last 30 are dropped, and with 3 the entries
        // from index 3 on stay untouched. An element that isn't a string makes as_string throw,
        // after the ids before it were already copied.
        std::size_t n = std::min<std::size_t>(ids.size(), 100);
        for (std::size_t i = 0; i < n; ++i)
            copyOut(user.DeviceID[i], 32, utf16(ids.at(i).as_string()), "DeviceID");
    }
}

int VkMgrUploadDiskInfo(const char16_t* url, const char16_t* token, double total, double free) {
    if (!url || !token) return -1;
    try {
        value fields = orderedObject();
        fields["Total"] = value::number(total);
        fields["Free"] = value::number(free);
        return platformCall(url, operationPath("DiskInfo", token), methods::POST, wrapInfo(fields));
    } catch (...) {
        return -1;
    }
}

int VkMgrUploadVersion(const char16_t* url, const char16_t* token, const char16_t* version) {
    if (!url || !token || !version) return -1;
    try {
        value fields = orderedObject();
        setText(fields, "Version", fromC(version));
        return platformCall(url, operationPath("VersionInfo", token), methods::POST, wrapInfo(fields));
    } catch (...) {
        return -1;
    }
}

int VkMgrBindDev(const char16_t* url, const char16_t* token, const VkBindInfo& info) {
    if (!url || !token) return -1;
    try {
        value fields = bindingFields(info);
        return platformCall(url, operationPath("Binding", token), methods::POST, wrapInfo(fields));
    } catch (...) {
        return -1;
    }
}

int VkMgrUploadDevVersion(const char16_t* url, const char16_t* token, const VkDevJoinInfo& info) {
    if (!url || !token) return -1;
    try {
        value fields = bindingFields(info);
        setText(fields, "DeviceVersion", info.DeviceVersion);
        return platformCall(url, operationPath("DevVersionInfo", token), methods::POST, wrapInfo(fields));
    } catch (...) {
        return -1;
    }
}

int VKMgrDevJoin(const char16_t* url, const char16_t* token, const VkDevJoinInfo& info) {
    if (!url || !token) return -1;
    try {
        // Built by hand instead of with bindingFields because DeviceLongID and ConType come
        // between DeviceID and UserID here.
        value fields = orderedObject();
        setText(fields, "DeviceID", info.DeviceID);
        setText(fields, "DeviceLongID", info.DeviceLongID);
        fields["ConType"] = value::number(info.ConType);
        setText(fields, "UserID", info.UserID);
        setText(fields, "PoliceID", info.PoliceID);
        setText(fields, "PoliceName", info.PoliceName);
        setText(fields, "Department", info.Department);
        return platformCall(url, operationPath("DeviceConnectionInfo", token), methods::POST, wrapInfo(fields));
    } catch (...) {
        return -1;
    }
}

int VkMgrAlarm(const char16_t* url, const char16_t* token, int alarmType) {
    if (!url || !token) return -1;
    try {
        value fields = orderedObject();
        fields["AlarmType"] = value::number(alarmType);
        return platformCall(url, operationPath("Alarm", token), methods::POST, wrapInfo(fields));
    } catch (...) {
        return -1;
    }
}

int VkMgrGetTime(const char16_t* url, const char16_t* token, char16_t* time) {
    if (!url || !token || !time) return -1;
    try {
        // No size is passed in, so the caller's buffer must have room for 32 char16_t units.
        return platformCall(url, operationPath("Time", token), methods::GET, std::nullopt,
                            [&](const value& result) { copyOut(time, 32, textMember(result, "Time"), "time"); });
    } catch (...) {
        return -1;
    }
}

int VkMgrGetUserinfo(const char16_t* url, const char16_t* token, VkUserInfo* users, int count) {
    if (!url || !token || !users) return -1;
    try {
        return platformCall(url, operationPath("UserInfo", token), methods::GET, std::nullopt, [&](const value& result) {
            // A missing "Info" makes at() throw, whereas one that is present but no array leaves
            // `users` untouched without an exception.
            const value& list = result.at("Info");
            if (!list.is_array()) return;
            const auto& elements = list.as_array();
            // The index is widened to a signed type so that a zero or negative count writes
            // nothing; compared as unsigned, -1 would become a huge limit. With count 2 and five
            // elements, only users[0] and users[1] are filled. The number filled isn't reported
            // separately.
            for (std::size_t i = 0; i < elements.size() && static_cast<long long>(i) < count; ++i)
                fillUser(elements.at(i), users[i], true);
        });
    } catch (...) {
        return -1;
    }
}

int VkMgrGetBindedUserinfo(const char16_t* url, const char16_t* token, const char16_t* deviceId, VkUserInfo& user) {
    if (!url || !token || !deviceId) return -1;
    try {
        return platformCall(url, operationPath("BindedUserInfo", token), methods::POST, deviceIdInfo(deviceId),
                            [&](const value& result) {
                                const value& info = result.at("Info");
                                info.as_object();  // anything else is a mistyped reply
                                fillUser(info, user, false);
                            });
    } catch (...) {
        return -1;
    }
}

int VkMgrGetPoliceID(const char16_t* url, const char16_t* token, const char16_t* deviceId, char16_t* policeId) {
    if (!url || !token || !deviceId || !policeId) return -1;
    try {
        // Shares the "Binding" path with VkMgrBindDev; the method tells them apart, POST to bind
        // and GET to look up. This GET carries a body, which names the camera.
        value body = orderedObject();
        setText(body, "DeviceID", fromC(deviceId));
        return platformCall(url, operationPath("Binding", token), methods::GET, body, [&](const value& result) {
            copyOut(policeId, 32, textMember(result.at("Info"), "PoliceID"), "police ID");
        });
    } catch (...) {
        return -1;
    }
}

int VkMgrGetLongDeviceId(const char16_t* url, const char16_t* token, const char16_t* deviceId, char16_t* longId) {
    if (!url || !token || !deviceId || !longId) return -1;
    try {
        return platformCall(url, operationPath("GetDeviceLongID", token), methods::POST, deviceIdInfo(deviceId),
                            [&](const value& result) {
                                const value& info = result.at("Info");
                                // An absent or null DeviceLongID skips the copy and leaves longId
                                // as the caller set it.
                                if (given(info, "DeviceLongID"))
                                    copyOut(longId, 32, textMember(info, "DeviceLongID"), "long device ID");
                            });
    } catch (...) {
        return -1;
    }
}
