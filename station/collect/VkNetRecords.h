// The records of a network camera's listing as the collector reads them: the download
// record made from a listed file and the case data the camera attached to it.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <array>

struct VkCaseInfo {
    QString caseId;
    QString caseDetail;
    bool important = false;
};

// One listed file: the download record (196 bytes) and what the path needs of the listing.
struct VkNetFile {
    std::array<unsigned char, 196> record{};
    VkCaseInfo info;
    QByteArray cameraPath;  // bytes as listed
    quint32 size = 0;
    int kind = 0;           // 1: a picture
    int start[6] = {};      // year, month, day, hour, minute, second
    int end[6] = {};
};

// Reads one media-file record of a listing (29024 bytes). Counts and texts are bounded by
// the record, so a camera's record cannot make the reader leave it.
VkNetFile ReadNetFile(const unsigned char *media);

// The case data of the attached properties: "PoliceCase" {"ID", "Detail"} and a "Tags"
// element {"Name": "important", "Time": "null\n"}; the first property of each name counts.
VkCaseInfo ReadCaseInfo(const unsigned char *media);

// A camera's answer to a remote call, read up to its first zero byte: true and the object when
// it is a JSON object.
bool ReadNetAnswer(const char *answer, QJsonObject &reply);
