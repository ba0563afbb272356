// Filling a caller's user entry from one element of the platform's user list.
#pragma once

#include <quillet/VkMgr.h>

#include <cpprest/json.h>

namespace quillet {

// Members that are absent or null leave their field as it was; a mistyped member throws.
void fillUser(const web::json::value& element, VkUserInfo& user, bool withDevices);

}  // namespace quillet
