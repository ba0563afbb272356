// File search, listing and deletion on a logged-in recorder.
#include "Core.h"
#include "Replies.h"

using namespace caddow;

namespace {

std::u16string searchText(const DSJ_SearchCondition& c) {
    const char* kind = "all";
    switch (c.type) {
    case 0: kind = "video"; break;
    case 1: kind = "audio"; break;
    case 2: kind = "image"; break;
    case 3: kind = "gps"; break;
    case 4: kind = "oplog"; break;
    default: break;
    }
    auto stamp = [](const DSJ_Time& t) {
        return number("%4lld", t.year) + u"/" + number("%02lld", t.month) + u"/" + number("%02lld", t.day) + u" " +
               number("%02lld", t.hour) + u":" + number("%02lld", t.minute) + u":" + number("%02lld", t.second);
    };
    return u"type=" + ascii(kind) + u", start_time=" + stamp(c.start) + u", end_time=" + stamp(c.end);
}

}  // namespace

extern "C" {

CADDOW_API int DSJ_SearchFile(int device, DSJ_SearchCondition condition, int& count) {
    Locked l;
    int rc = lookupLoggedIn(device, true, l);
    if (rc != kOk) return rc;
    Command c;
    c.code = 0x57;
    c.index = 1;
    c.furtherReads = 300;
    setText(c, searchText(condition));
    std::u16string reply;
    rc = exchange(*l.entry, c, reply);
    if (rc == kOk) count = static_cast<int>(numberAt(reply, 15, 5));
    return rc;
}

CADDOW_API int DSJ_GetNextFile(int device, DSJ_FileInfo* info) {
    Locked l;
    int rc = lookupLoggedIn(device, info != nullptr, l);
    if (rc != kOk) return rc;
    Command c;
    c.code = 0x58;
    c.index = 1;
    c.replyBytes = 256;
    c.furtherReads = 300;
    setText(c, u"filenum=1");
    std::u16string reply;
    rc = exchange(*l.entry, c, reply);
    if (rc != kOk) return rc;
    // An entry that breaks the grammar (a reply cut short by a long name among others)
    // leaves the record as it was.
    return parseFileEntry(reply, *info) ? kOk : kBadReply;
}

CADDOW_API int DSJ_DeleteFile(int device, const char16_t* names) {
    Locked l;
    int rc = lookupLoggedIn(device, names != nullptr, l);
    if (rc != kOk) return rc;
    Command c;
    c.code = 0x5B;
    c.index = 1;
    c.furtherReads = 25;
    // A name cut to fit the buffer could name another file: refuse it instead.
    if (setText(c, u"filenames=" + fromWide(names)) != kOk) return kUnknownDevice;
    std::u16string reply;
    return exchange(*l.entry, c, reply);
}

}  // extern "C"
