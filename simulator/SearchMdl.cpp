/*
 * Answers a search by turning the requested second into the text form of Records, looking that up
 * and writing the row found into the reply's first record. A failed lookup and no match both leave
 * the reply without a record. The item is handed on in either case.
 */
#include "SearchMdl.h"

#include "RecordDatabase.h"
#include "WorkStream.h"
#include "protocol/MediaMessages.h"
#include "protocol/Pdu.h"

#include <QDate>
#include <QTime>

#include <new>

namespace {

uint32_t PackText(const QString &text)
{
    // Date and time apart: a local time that a clock change skips is still a valid record.
    const QDate d = QDate::fromString(text.left(10), QStringLiteral("yyyy-MM-dd"));
    const QTime h = QTime::fromString(text.mid(11), QStringLiteral("hh:mm:ss"));
    // Anything but exactly "yyyy-MM-dd hh:mm:ss", 19 characters long, packs to 0.
    if (text.size() != 19 || text.at(10) != QLatin1Char(' ') || !d.isValid() || !h.isValid())
        return 0;
    return PackedTime::Pack(d.year(), d.month(), d.day(), h.hour(), h.minute(), h.second()).value;
}

} // namespace

int CSearchMdl::Deal(CInnerWorkStream *item)
{
    if (!item)
        return -1;
    auto *request = dynamic_cast<CReqSearch *>(item->GetRequest().m_message);
    auto *reply = new (std::nothrow) CRepSearch;
    if (request && reply) {
        const PackedTime &s = request->m_startTime;
        RecordRow row;
        const QString start = RecordsTimeText(s.Year(), s.Month(), s.Day(), s.Hour(), s.Minute(), s.Second());
        // Requests count channels from 1 and the table from 0, so channel 3 is looked up as
        // ChannelID 2.
        if (FindRecord(start, int(request->m_channel) - 1, row) == 1) {
            uint8_t *r = reply->m_records[0];
            r[0] = CRepSearch::kRecordSize;
            DevProto::PutU32(r + 4, PackText(row.startTime));
            DevProto::PutU32(r + 8, PackText(row.endTime));
            DevProto::PutU32(r + 12, uint32_t(uint64_t(row.fileSize)));
            // The answer repeats the request's own channel number, not the table's.
            DevProto::PutU32(r + 48, request->m_channel);
            reply->m_count = 1;
        }
    }
    StoreReply(*item, reply);
    return HandOn(m_device, item);
}
