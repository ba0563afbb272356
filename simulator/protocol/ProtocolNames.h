// ParameterName values and methods of the text sub-protocol (command 0xF4).
#pragma once

#include <cstdint>

namespace DevProto {

// These strings are compared whole and case-sensitively by the route table in Operation.cpp.
// Values are read into kValueBuffer, 64 bytes with the terminator, so a name must stay below 64
// characters to be found; this one, the longest, has 52.
constexpr char kAckSubChannel[] = "Orvex.Device.Network.ControlConnection.AckSubChannel";
constexpr char kPassive[] = "Orvex.Device.Network.ControlConnection.Passive";
constexpr char kMonitorGeneral[] = "Orvex.Device.Network.Monitor.General";
constexpr char kPlayBackDownload[] = "Orvex.Device.Network.PlayBack.download";
constexpr char kPlayBackGeneral[] = "Orvex.Device.Network.PlayBack.General";
constexpr char kPlayBackStop[] = "Orvex.Device.Network.PlayBack.Stop";
constexpr char kPlayBackOffset[] = "Orvex.Device.Network.PlayBack.Offset";
constexpr char kPlayBackPause[] = "Orvex.Device.Network.PlayBack.Pause";

constexpr char kGetParameterNames[] = "GetParameterNames";
// Starts with the request's method name, so only a whole-string comparison tells the two apart.
constexpr char kGetParameterNamesResponse[] = "GetParameterNamesResponse";
constexpr char kAddObject[] = "AddObject";
constexpr char kAddObjectResponse[] = "AddObjectResponse";
constexpr char kDeleteObject[] = "DeleteObject";
constexpr char kDeleteObjectResponse[] = "DeleteObjectResponse";

constexpr uint8_t kCmdText = 0xF4;
constexpr uint8_t kCmdJson = 0xF6;

} // namespace DevProto
