// The one-line JSON layout of the device's JSON-RPC replies: "{ " members ", " " }" with
// " : " between name and value, members in byte order of their names, "[ " elements " ]",
// empty containers as "{  }" and "[  ]", and one closing line feed.
#pragma once

#include <json/value.h>

#include <string>

std::string WriteJsonLine(const Json::Value &value);
