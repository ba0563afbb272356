/*
 * Turns one VkFileInfo into JSON and sends it to the platform to report, update or delete a media
 * file. Each entry point checks its pointers, wraps the record in a one-element array and leaves
 * the exchange and the reading of the error code to the shared platform call. Only the first
 * report of a picture does more: once the platform has answered, its thumbnail follows in a second
 * request on a connection of its own.
 */
#include <quillet/VkMgr.h>

#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frame.h"
#include "text.h"

using namespace quillet;
using web::http::methods;

namespace {

// Members go out in the order of these calls, because the object keeps insertion order; moving a
// line changes the bytes sent.
value mediaFileObject(const VkFileInfo& f) {
    value o = orderedObject();
    setText(o, "FileName", f.FileName);
    setText(o, "FilePath", f.FilePath);
    setText(o, "MediaType", f.MediaType);
    // The first element is fixed and only bit value 2 selects the second: FileProperty 3 gives
    // ["Upload","Delete"], FileProperty 1 gives ["Upload","Undelete"].
    value property = value::array(2);
    property[0] = value::string("Upload");
    property[1] = value::string((f.FileProperty & 2) ? "Delete" : "Undelete");
    o["FileProperty"] = property;
    o["FileSize"] = value::number(f.FileSize);
    setText(o, "FileTime", f.FileTime);
    setText(o, "StartTime", f.StartTime);
    setText(o, "EndTime", f.EndTime);
    setText(o, "UserID", f.UserID);
    setText(o, "PoliceID", f.PoliceID);
    setText(o, "PoliceName", f.PoliceName);
    setText(o, "Department", f.Department);
    setText(o, "DeviceCode", f.DeviceCode);
    setText(o, "CaseID", f.CaseID);
    setText(o, "CaseName", f.CaseName);
    setText(o, "CaseAddress", f.CaseAddress);
    setText(o, "CaseInfo", f.CaseInfo);
    setText(o, "InformationID", f.InformationID);
    setText(o, "InformationName", f.InformationName);
    setText(o, "OperReason", f.OperReason);
    o["TempField1"] = value::number(static_cast<uint32_t>(f.TempField1));
    setText(o, "TempField2", f.TempField2);
    setText(o, "TempField3", f.TempField3);
    setText(o, "TempField4", f.TempField4);
    setText(o, "TempField5", f.TempField5);
    value gps = orderedObject();
    setText(gps, "Longitude", f.Longitude);
    setText(gps, "Latitude", f.Latitude);
    o["GPSInfo"] = gps;
    setText(o, "ThumbnailFileName", f.ThumbnailFileName);
    o["ThumbnailFileSize"] = value::number(f.ThumbnailFileSize);
    setText(o, "ThumbnailPath", f.ThumbnailPath);
    setText(o, "OldPath", f.OldPath);
    return o;
}

// A deletion sends only this subset of the record, without sizes, times or case data.
value deleteObject(const VkFileInfo& f) {
    value o = orderedObject();
    setText(o, "FileName", f.FileName);
    setText(o, "FilePath", f.FilePath);
    setText(o, "MediaType", f.MediaType);
    setText(o, "PoliceID", f.PoliceID);
    o["TempField1"] = value::number(static_cast<uint32_t>(f.TempField1));
    setText(o, "OldPath", f.OldPath);
    return o;
}

value oneElementArray(value element) {
    value a = value::array(1);
    a[0] = std::move(element);
    return a;
}

// The thumbnail's local path; a path written with Windows separators is also tried with '/'.
std::string thumbnailFile(const std::u16string& path) {
    std::string p = utf8(path);
    // The open is only a probe for existence and read access; the caller opens the returned path
    // again.
    FILE* f = std::fopen(p.c_str(), "rb");
    if (f) {
        std::fclose(f);
        return p;
    }
    // This form is returned untested, so "pics\a.jpg" becomes "pics/a.jpg" and the caller's open
    // decides whether it exists.
    std::string slashed = p;
    for (char& c : slashed)
        if (c == '\\') c = '/';
    return slashed;
}

// Uploads a picture's thumbnail. Its outcome never changes the operation's result.
void uploadThumbnail(const char16_t* url, const char16_t* token, const VkFileInfo& f) {
    // This runs inside the report's `after` callback, where an escaping exception would turn the
    // platform's code into -1, so everything is caught here.
    try {
        const std::u16string fileName = fieldText(f.FileName);
        // The name becomes part of a header line, which a line break would end early.
        if (breaksLine(fileName)) {
            note("thumbnail not sent: the file name holds a line break");
            return;
        }
        char query[32];
        std::snprintf(query, sizeof query, "&ChnID=%d", static_cast<int>(f.TempField1));
        // operationPath has already opened the query with "?TokenID=", so the channel number joins
        // with '&'. At most 65535, it fits the buffer easily.
        const std::string pathQuery = operationPath("UploadImage", token) + query;

        const std::string localPath = thumbnailFile(fieldText(f.ThumbnailPath));
        // The descriptor must outlive the exchange, which reads the body from it; OwnedFd closes
        // it on every way out.
        const OwnedFd file{::open(localPath.c_str(), O_RDONLY | O_CLOEXEC)};
        struct stat st {};
        if (file.fd < 0 || ::fstat(file.fd, &st) != 0) return;

        http::Request request;
        request.method = methods::POST;
        request.target = pathQuery;
        request.headers.emplace_back("Content-Disposition",
                                     "form-data;name=\"file\";filename=\"" + utf8(quotedParam(fileName)) + "\"");
        request.contentType = "application/octet-stream";
        request.bodyFile = file.fd;
        // The size is fixed here and announced as Content-Length. Bytes appended later are not
        // sent, and a file that shrinks meanwhile makes the exchange throw.
        request.bodyFileSize = static_cast<std::uint64_t>(st.st_size);
        // The sink accepts and drops the answer, and the status is ignored as well.
        exchange(url, request, http::Link::Fresh, kJsonReplyMax, [](const char*, std::size_t) { return true; });
    } catch (...) {
        // A missing file, a network error or a time-out leaves the report's result as it is.
    }
}

}  // namespace

int VkMgrUploadFileinfo(const char16_t* url, const char16_t* token, const VkFileInfo& info) {
    if (!url || !token) return -1;
    try {
        value body = oneElementArray(mediaFileObject(info));
        // "null" is the record's mark for a text without a value, so such a path means there is no
        // thumbnail to send.
        const bool picture = fieldText(info.MediaType) == u"Image" && fieldText(info.ThumbnailPath) != u"null";
        // The callback ignores the code, so the thumbnail is also sent after a non-zero error
        // code, but not when the exchange failed or "Result" was false. The captured references
        // stay valid because the callback runs before this call returns.
        return platformCallThen(url, operationPath("MediaFiles", token), methods::POST, body, {}, [&](int) {
            if (picture) uploadThumbnail(url, token, info);
        });
    } catch (...) {
        return -1;
    }
}

int VkMgrUpdateFileinfo(const char16_t* url, const char16_t* token, const VkFileInfo& info) {
    if (!url || !token) return -1;
    try {
        return platformCall(url, operationPath("UpdateMediaFiles", token), methods::POST,
                            oneElementArray(mediaFileObject(info)));
    } catch (...) {
        return -1;
    }
}

int VkMgrDelFileinfo(const char16_t* url, const char16_t* token, const VkFileInfo& info) {
    if (!url || !token) return -1;
    try {
        // Deletion uses the same path as the first report; only the HTTP method tells them apart.
        return platformCall(url, operationPath("MediaFiles", token), methods::DEL, oneElementArray(deleteObject(info)));
    } catch (...) {
        return -1;
    }
}
