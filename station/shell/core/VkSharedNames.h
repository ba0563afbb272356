// What the station shares on disk with the device simulator, which reads both (read only):
// the settings tree and the record database. One place, so neither side drifts.
#pragma once

namespace VkShared {

// QSettings organisation and application (native format, current user).
constexpr char kSettingsOrg[] = "Orvex Tech";
constexpr char kSettingsApp[] = "Vaskor";

// The options array: each option at its own array index.
constexpr char kOptionsArray[] = "RecordSavePath";
enum OptionIndex {
    OptSavePath, OptSvrIp, OptSvrPort, OptAutoUpload, OptTimeFrom, OptTimeTo, OptSecurityKey,
    OptLogDuration, OptOverWrite, OptPriorityPort, OptCloudIp, OptCloudPort, OptCloudUser,
    OptCloudUserPwd, OptAutoLogin, OptCurUser, OptLanguage, OptAutoUpgrade, OptIfConvert,
    OptionCount
};
constexpr const char *kOptionKeys[OptionCount] = {
    "SavePath", "SvrIp", "SvrPort", "AutoUpload", "TimeFrom", "TimeTo", "SecurityKey",
    "LogDuration", "OverWrite", "PriorityPort", "CloudIp", "CloudPort", "CloudUser",
    "CloudUserPwd", "AutoLogin", "CurUser", "Language", "AutoUpgrade", "IfConvert"};

// The record database in the station's folder; Records is read by column position, so its
// column order is a contract.
constexpr char kRecordDatabaseFile[] = "RecordInfo.sqlite";
enum RecordColumn {
    RecFilePath, RecFileName, RecRecordType, RecFileSize, RecStartTime, RecEndTime, RecDevSeriel,
    RecUploadStatus, RecCaseCode, RecCaseAddr, RecCaseMemo, RecChannelID, RecPoliceID,
    RecPoliceName, RecordColumnCount
};
constexpr const char *kRecordColumns[RecordColumnCount] = {
    "FilePath", "FileName", "RecordType", "FileSize", "StartTime", "EndTime", "DevSeriel",
    "UploadStatus", "CaseCode", "CaseAddr", "CaseMemo", "ChannelID", "PoliceID", "PoliceName"};
// Times in Records: local time, to the second.
constexpr char kRecordTimeFormat[] = "%4d-%02d-%02d %02d:%02d:%02d";

} // namespace VkShared
