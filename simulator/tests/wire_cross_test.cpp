// Our encoders against the independent python encoder, packet for packet, and our decoders
// on the python encoder's requests.
#include "ProtocolTestUtil.h"

#include "protocol/ConfigMessages.h"
#include "protocol/InfoMessages.h"
#include "protocol/JsonRpcMessages.h"
#include "protocol/LoginMessages.h"
#include "protocol/MediaMessages.h"
#include "protocol/Operation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <sstream>

using namespace DevProto;

namespace {

const std::string kEncoder = std::string("python3 ") + DEVPROTO_PY + " samples";

// Reads the listing as pairs of name and hex text divided by white space. A name with a space in
// it or a sample without bytes would shift all pairs behind it. A failing command is reported here
// together with its output, but the function still returns whatever it could read.
std::map<std::string, Bytes> PythonSamples()
{
    int status = 0;
    const std::string listing = RunCommand(kEncoder, status);
    EXPECT_EQ(0, status) << listing;
    std::map<std::string, Bytes> out;
    std::istringstream lines(listing);
    std::string name, hex;
    while (lines >> name >> hex)
        out[name] = FromHex(hex);
    return out;
}

// Taking the array by reference makes its length part of the type, so an array of another size
// does not compile and the copy always fits. The order is year, month, day, hour, minute, second.
void SetTime(int32_t (&t)[6], int y, int mo, int d, int h, int mi, int s)
{
    const int32_t v[6] = {y, mo, d, h, mi, s};
    std::memcpy(t, v, sizeof v);
}

// Byte k of record i is i * 7 + k, cut to eight bits: record 0 starts with 0, 1, 2 and record 1
// with 7, 8, 9. Records that change places therefore show in the comparison.
Bytes Record(int i)
{
    Bytes r(80);
    for (int k = 0; k < 80; ++k)
        r[size_t(k)] = uint8_t(i * 7 + k);
    return r;
}

// Sets what the JSON-RPC replies have in common, so a sample differs only in its method, its id
// and the few fields added afterwards.
CRepFaker Faker(const char *method, uint32_t id)
{
    CRepFaker f;
    f.m_command = 0xF6;
    f.m_headerValue = 77;
    f.m_session = 12;
    f.m_method = method;
    f.SetIdAndInstance(id, kJsonRpcInstance);
    return f;
}

// The same samples as the python encoder's, built with our encoders.
std::map<std::string, std::function<Bytes()>> OurSamples()
{
    // The keys must be spelled as in the python listing, since the two sides are joined by name.
    // An entry is a function, so nothing is encoded until the test calls it, with the name of the
    // sample already in the trace. Fields that a sample does not set keep the defaults of the
    // message, which are compared as well.
    std::map<std::string, std::function<Bytes()>> s;
    s["login_req_short"] = [] {
        CReqLogin m;
        std::strcpy(m.m_userName, "admin");
        std::strcpy(m.m_password, "123456");
        m.m_optionFlag = 1;
        return EncodeToBytes(m);
    };
    // The user name has nine characters against the five of "admin", and the option flag is left
    // at its default.
    s["login_req_long"] = [] {
        CReqLogin m;
        std::strcpy(m.m_userName, "operator9");
        std::strcpy(m.m_password, "pw");
        return EncodeToBytes(m);
    };
    s["login_rep"] = [] {
        CRepLogin m;
        // The session id is made of four different bytes, so a wrong byte order cannot go
        // unnoticed.
        m.m_accepted = 1, m.m_channelCount = 100, m.m_sessionId = 0x01020304;
        m.m_flag1 = m.m_flag20 = m.m_flag31 = 1;
        m.m_byte9 = 3, m.m_byte11 = 4, m.m_byte12 = 5, m.m_byte28 = 6;
        return EncodeToBytes(m);
    };
    s["login_rep_300"] = [] {
        CRepLogin m;
        // 300 does not fit into one byte (its low byte is 44), so this sample pins down what the
        // encoder does with a larger count.
        m.m_channelCount = 300, m.m_sessionId = 7;
        return EncodeToBytes(m);
    };
    s["logout_req"] = [] {
        CReqLogout m;
        m.m_sessionId = 0xA1B2C3D4;
        return EncodeToBytes(m);
    };
    s["logout_rep"] = [] { CRepLogout m; return EncodeToBytes(m); };
    s["keepalive_req"] = [] { CReqKeeplive m; return EncodeToBytes(m); };
    s["keepalive_rep"] = [] { CRepKeeplive m; return EncodeToBytes(m); };
    s["sublogin_req_bin"] = [] {
        CReqSubLogin m;
        // Version 5 selects the binary form and version 6 the text form. In the binary form
        // connection 7 travels as 8, as the decoder test below shows; the text form carries the 7
        // itself.
        m.m_protocolVersion = 5, m.m_sessionId = 42, m.m_connectionId = 7, m.m_channelCount = 100, m.m_byte2 = 9;
        return EncodeToBytes(m);
    };
    s["sublogin_req_text"] = [] {
        CReqSubLogin m;
        m.m_protocolVersion = 6, m.m_sessionId = 42, m.m_connectionId = 7, m.m_transactionId = 11;
        return EncodeToBytes(m);
    };
    s["sublogin_rep_bin"] = [] {
        CRepSubLogin m;
        // The connection id and the raw connection differ by one, so using the wrong one of the
        // two changes the packet.
        m.m_protocolVersion = 5, m.m_accepted = 1, m.m_sessionId = 42, m.m_connectionId = 100;
        m.m_channelCount = 100, m.m_rawConnection = 101, m.m_byte2 = 9;
        return EncodeToBytes(m);
    };
    s["sublogin_rep_text"] = [] {
        CRepSubLogin m;
        m.m_protocolVersion = 6, m.m_sessionId = 42, m.m_connectionId = 7, m.m_transactionId = 11;
        return EncodeToBytes(m);
    };
    s["addconn_req"] = [] {
        CReqAddConn m;
        m.m_transactionId = 12, m.m_connectProtocol = 1;
        return EncodeToBytes(m);
    };
    s["addconn_rep"] = [] {
        CRepAddConn m;
        m.m_transactionId = 12, m.m_port = 37777, m.m_connectionId = 5;
        std::strcpy(m.m_ip, "10.1.2.3");
        return EncodeToBytes(m);
    };
    s["delconn_req"] = [] {
        CReqDelConn m;
        m.m_transactionId = 13, m.m_connectionId = 5;
        return EncodeToBytes(m);
    };
    s["delconn_rep"] = [] {
        CRepDelConn m;
        m.m_status = 1, m.m_transactionId = 13;
        return EncodeToBytes(m);
    };
    // States run from 1 to 16 and streams from 17 to 32. No value occurs twice, so swapped tables
    // or a shifted index are noticed.
    auto states = [](CReqRealPlay &m) {
        for (int i = 0; i < 16; ++i)
            m.m_channelState[i] = uint8_t(i + 1), m.m_channelStream[i] = uint8_t(i + 17);
    };
    // The helper is captured by value because this function has long returned when the sample is
    // built; a reference would point to a local that is gone.
    s["realplay_req_tcp"] = [states] {
        CReqRealPlay m;
        states(m);
        m.m_protocolVersion = 5, m.m_channelCount = 16, m.m_byte24 = 1, m.m_byte25 = 2;
        return EncodeToBytes(m);
    };
    s["realplay_req_udp"] = [states] {
        CReqRealPlay m;
        states(m);
        m.m_protocolVersion = 5, m.m_channelCount = 16, m.m_connectProtocol = 1;
        m.m_channel = 3, m.m_stream = 1, m.m_state = 1, m.m_port = 5000;
        std::strcpy(m.m_ip, "192.168.1.20");
        return EncodeToBytes(m);
    };
    s["realplay_req_multicast4"] = [] {
        // Neither the channel tables nor an address is filled in, unlike in the UDP sample above.
        CReqRealPlay m;
        m.m_protocolVersion = 4, m.m_channelCount = 16, m.m_connectProtocol = 2, m.m_channel = 5, m.m_state = 1;
        return EncodeToBytes(m);
    };
    s["realplay_req_textbin"] = [] {
        CReqRealPlay m;
        m.m_protocolVersion = 5, m.m_channelCount = 100, m.m_connectProtocol = 1;
        // Channel 40 lies beyond the 16 entries that the states helper fills, so it is named by
        // its own field and the tables stay untouched.
        m.m_channel = 40, m.m_stream = 1, m.m_state = 1, m.m_port = 6000;
        std::strcpy(m.m_ip, "10.0.0.9");
        return EncodeToBytes(m);
    };
    s["realplay_req_text"] = [] {
        CReqRealPlay m;
        m.m_protocolVersion = 6, m.m_channelCount = 100, m.m_connectProtocol = 1;
        m.m_channel = 40, m.m_stream = 1, m.m_transactionId = 21, m.m_connectionId = 3, m.m_port = 6000;
        std::strcpy(m.m_ip, "10.0.0.9");
        return EncodeToBytes(m);
    };
    s["realplay_rep"] = [] {
        CRepRealPlay m;
        m.m_protocolVersion = 6, m.m_status = 2, m.m_transactionId = 21;
        return EncodeToBytes(m);
    };
    s["realplay_data"] = [] {
        Bytes data(50);
        for (int i = 0; i < 50; ++i)
            data[size_t(i)] = uint8_t(i);
        // The message only points at the data, so the vector has to live until the encoder has
        // copied it into the result.
        CRepRealPlayData m;
        m.m_channel = 7, m.m_data = data.data(), m.m_dataLength = 50;
        return EncodeToBytes(m);
    };
    // Sets the version, which selects binary (5) or text (6), and the two switches that tell
    // playback, download and stop apart: start 1 with download 0 or 1, and start 0 for a stop.
    auto playback = [](uint8_t version, uint8_t start, uint8_t download) {
        CReqPlayBack m;
        m.m_protocolVersion = version, m.m_start = start, m.m_download = download;
        return m;
    };
    s["playback_req_bin"] = [playback] {
        CReqPlayBack m = playback(5, 1, 0);
        m.m_channel = 2, m.m_byTime = 1, m.m_driveNo = 3, m.m_clusterNo = 0x01020304, m.m_type = 4, m.m_hint = 6;
        // Both times lie on the same day, so it is the clock part that reveals swapped start and
        // end times.
        SetTime(m.m_startTime, 2015, 6, 1, 12, 30, 0);
        SetTime(m.m_endTime, 2015, 6, 1, 23, 59, 58);
        return EncodeToBytes(m);
    };
    s["download_req_bin"] = [playback] {
        CReqPlayBack m = playback(5, 1, 1);
        // The leap day checks that the date passes through unchanged. The end time is left at its
        // default.
        SetTime(m.m_startTime, 2016, 2, 29, 1, 2, 3);
        return EncodeToBytes(m);
    };
    s["playback_stop_bin"] = [playback] {
        // A stop sets only the channel besides the version; no times are given.
        CReqPlayBack m = playback(5, 0, 0);
        m.m_channel = 9;
        return EncodeToBytes(m);
    };
    s["playback_req_text"] = [playback] {
        CReqPlayBack m = playback(6, 1, 0);
        m.m_channel = 2, m.m_byTime = 1, m.m_driveNo = 3, m.m_clusterNo = 77, m.m_type = 4, m.m_hint = 6;
        m.m_transactionId = 31, m.m_connectionId = 4;
        SetTime(m.m_startTime, 2015, 6, 1, 12, 30, 0);
        SetTime(m.m_endTime, 2015, 6, 1, 23, 59, 58);
        return EncodeToBytes(m);
    };
    s["download_req_text"] = [playback] {
        CReqPlayBack m = playback(6, 1, 1);
        m.m_transactionId = 32, m.m_connectionId = 4;
        SetTime(m.m_startTime, 2016, 2, 29, 1, 2, 3);
        return EncodeToBytes(m);
    };
    s["playback_stop_text"] = [playback] {
        CReqPlayBack m = playback(6, 0, 0);
        m.m_channel = 9, m.m_transactionId = 33, m.m_connectionId = 4;
        return EncodeToBytes(m);
    };
    // Unlike the request helper above, this one returns the finished packet, since the replies
    // need no further fields.
    auto playbackReply = [](int32_t status, uint32_t transaction, uint8_t start, uint8_t download) {
        CRepPlayBack m;
        m.m_protocolVersion = 6, m.m_status = status, m.m_transactionId = transaction;
        m.m_start = start, m.m_download = download;
        return EncodeToBytes(m);
    };
    // The transactions 33, 31 and 32 are those of the text requests for stop, playback and
    // download above, so each reply belongs to one of them.
    s["playback_rep_stop"] = [playbackReply] { return playbackReply(0, 33, 0, 0); };
    s["playback_rep_general"] = [playbackReply] { return playbackReply(1, 31, 1, 0); };
    s["playback_rep_download"] = [playbackReply] { return playbackReply(2, 32, 1, 1); };
    s["playback_data"] = [] {
        // This encoder works in place: the caller leaves 32 bytes for the header in front of the
        // data, here 32 + 40 = 72 bytes, and Encode writes into that room. It reports how many
        // bytes of the block make up the packet.
        Bytes block(32 + 40);
        for (int i = 0; i < 40; ++i)
            block[size_t(32 + i)] = uint8_t(i);
        CRepPlayBackData m;
        m.m_block = block.data(), m.m_channel = 3, m.m_dataLength = 40;
        uint32_t length = 0;
        m.Encode(length);
        return Bytes(block.begin(), block.begin() + length);
    };
    s["playback_end"] = [] {
        // The end mark carries no data, so the block consists of the header room alone.
        Bytes block(32, 0);
        CRepPlayBackData m;
        m.m_block = block.data(), m.m_channel = 3, m.m_endMark = 1;
        uint32_t length = 0;
        m.Encode(length);
        return Bytes(block.begin(), block.begin() + length);
    };
    // The type tells how the value is meant: the samples use 0 for a position in bytes and 1 for
    // one in time.
    auto seek = [](uint8_t version, uint32_t type, uint32_t value) {
        CReqSeekPlay m;
        m.m_protocolVersion = version, m.m_channel = 1, m.m_offsetType = type, m.m_offsetValue = value;
        return m;
    };
    s["seek_req_bytes"] = [seek] { CReqSeekPlay m = seek(5, 0, 123456); return EncodeToBytes(m); };
    s["seek_req_time"] = [seek] { CReqSeekPlay m = seek(5, 1, 90); return EncodeToBytes(m); };
    s["seek_req_text"] = [seek] {
        CReqSeekPlay m = seek(6, 1, 90);
        m.m_transactionId = 41, m.m_connectionId = 4;
        return EncodeToBytes(m);
    };
    s["seek_rep"] = [] {
        CRepSeekPlay m;
        m.m_protocolVersion = 6, m.m_transactionId = 41;
        return EncodeToBytes(m);
    };
    // Pause and resume are the same request; only the last argument differs, 0 for pause and 1 for
    // resume.
    auto pause = [](uint8_t version, uint32_t playing) {
        CReqPausePlay m;
        m.m_protocolVersion = version, m.m_channel = 4, m.m_playing = playing;
        return m;
    };
    s["pause_req_bin"] = [pause] { CReqPausePlay m = pause(5, 0); return EncodeToBytes(m); };
    s["resume_req_bin"] = [pause] { CReqPausePlay m = pause(5, 1); return EncodeToBytes(m); };
    s["pause_req_text"] = [pause] {
        CReqPausePlay m = pause(6, 0);
        m.m_transactionId = 42, m.m_connectionId = 4;
        return EncodeToBytes(m);
    };
    s["pause_rep"] = [] {
        CRepPausePlay m;
        m.m_protocolVersion = 6, m.m_status = 1, m.m_transactionId = 42;
        return EncodeToBytes(m);
    };
    s["search_rep"] = [] {
        CRepSearch m;
        // The count has to match the records filled in below. They are copied into the message, so
        // the temporary each one comes from may go at the end of its statement.
        m.m_count = 3;
        for (int i = 0; i < 3; ++i)
            std::memcpy(m.m_records[i], Record(i).data(), 80);
        return EncodeToBytes(m);
    };
    s["queryconfig_req"] = [] {
        CReqQueryConfig m;
        m.m_configType = 2, m.m_byte17 = 1, m.m_byte18 = 3, m.m_byte24 = 4;
        // The request encoder writes a header only; the sample carries a body behind it.
        Bytes p = EncodeToBytes(m);
        // The 32 header bytes and 3 body bytes make 35. The body length is then written at offset
        // 4, where the decoder finds it again: it must report 3 in the test below.
        p.resize(35);
        std::memcpy(&p[32], "xyz", 3);
        PutU32(&p[4], 3);
        return p;
    };
    s["queryconfig_rep"] = [] {
        CRepQueryConfig m;
        // Only the length of the body is given, without any body bytes.
        m.m_configType = 2, m.m_byte17 = 1, m.m_byte18 = 3, m.m_byte24 = 4, m.m_bodyLength = 88;
        return EncodeToBytes(m);
    };
    s["chaninfo_req"] = [] {
        CReqChannelInfo m;
        m.m_queryType = 1, m.m_byte12 = 5;
        return EncodeToBytes(m);
    };
    s["chaninfo_rep_text"] = [] {
        CRepChannelInfo m;
        m.m_queryType = 1, m.m_byte16 = 7, m.m_text = "CH1";
        return EncodeToBytes(m);
    };
    s["chaninfo_rep_empty"] = [] {
        CRepChannelInfo m;
        // The sample's name says that the reply for type 2 carries no text; one is set all the
        // same, so that letting it through would change the packet.
        m.m_queryType = 2, m.m_byte16 = 7, m.m_text = "ignored";
        return EncodeToBytes(m);
    };
    s["ethernet_config"] = [] { CEthernetConfig m; return EncodeToBytes(m); };
    s["ethernet_config1"] = [] {
        CEthernetConfig m;
        // The only difference from the sample before is the form, which selects another layout.
        m.m_form = 1;
        return EncodeToBytes(m);
    };
    s["sysinfo_req"] = [] {
        CReqSysInfo m;
        m.m_infoType = 4, m.m_byte12 = 3;
        return EncodeToBytes(m);
    };
    s["sysinfo_rep"] = [] {
        // The rest of the array is zero, and all 32 bytes are passed on, not only the four
        // characters.
        uint8_t text[32] = "8080";
        CRepSysInfo m;
        m.m_infoType = 7, m.m_byte18 = 9, m.m_data = text, m.m_dataLength = 32;
        return EncodeToBytes(m);
    };
    s["sysinfo_rep_functions"] = [] {
        const uint8_t other[] = "ignored";
        CRepSysInfo m;
        // For type 26 the data is set although the sample is named after the function list, so an
        // encoder that sent it as it stands would be caught.
        m.m_infoType = 26, m.m_data = other, m.m_dataLength = 7;
        return EncodeToBytes(m);
    };
    s["funclist"] = [] { CRepFuncList m; return EncodeToBytes(m); };
    s["mediacap_rep"] = [] {
        const uint8_t data[] = {1, 2, 3, 4};
        CRepMediaCapInfo m;
        m.m_mediaType = 3, m.m_data = data, m.m_dataLength = 4;
        return EncodeToBytes(m);
    };
    s["useraccount_req"] = [] {
        const uint8_t body[] = {'a', 'b'};
        CReqUserAccount m;
        // The body is given as pointer and length, not as text, so it needs no zero at its end.
        // The array lives until the packet has been built.
        m.m_queryType = 9, m.m_byte12 = 2, m.m_body = body, m.m_bodyLength = 2;
        return EncodeToBytes(m);
    };
    // Gives a reply with nothing but its query type set; types 1, 5 and 3 are encoded just like
    // that, and type 9 adds a name and a password.
    auto account = [](uint32_t type) {
        CRepUserAccount m;
        m.m_queryType = type;
        return m;
    };
    s["useraccount_rep1"] = [account] { CRepUserAccount m = account(1); return EncodeToBytes(m); };
    s["useraccount_rep5"] = [account] { CRepUserAccount m = account(5); return EncodeToBytes(m); };
    s["useraccount_rep3"] = [account] { CRepUserAccount m = account(3); return EncodeToBytes(m); };
    s["useraccount_rep9"] = [account] {
        CRepUserAccount m = account(9);
        m.m_userName = "alice", m.m_password = "abc", m.m_byte12 = 1;
        return EncodeToBytes(m);
    };
    // The message keeps only a pointer to the channel list. Each caller holds its list as a local,
    // and the packet is finished before this returns, so the pointer never outlives the list.
    auto alarm = [](int32_t count, uint32_t type, const std::vector<int32_t> *list, uint8_t byte8) {
        CRepAlarm m;
        m.m_channelCount = count, m.m_alarmType = type, m.m_channels = list, m.m_byte8 = byte8;
        return EncodeToBytes(m);
    };
    // Channel 40 exists only on a device with more than 16 channels, hence the count of 100.
    s["alarm_rep100"] = [alarm] { std::vector<int32_t> l{5, 40}; return alarm(100, 1, &l, 1); };
    s["alarm_rep16_type6"] = [alarm] { std::vector<int32_t> l{3}; return alarm(16, 6, &l, 0); };
    // Channels 0 and 15 are the first and the last of 16, so an index that is off by one shows at
    // either end.
    s["alarm_rep16"] = [alarm] { std::vector<int32_t> l{0, 3, 15}; return alarm(16, 2, &l, 0); };
    s["alarm_rep_fibre"] = [alarm] { std::vector<int32_t> l{1}; return alarm(2, 14, &l, 0); };
    s["faker_rep_instance"] = [] { CRepFaker f = Faker("eventManager.factory.instance", 5); return EncodeToBytes(f); };
    s["faker_rep_attach"] = [] {
        CRepFaker f = Faker("eventManager.attach", 6);
        f.m_attachValue = 10001;
        return EncodeToBytes(f);
    };
    s["faker_rep_detach"] = [] { CRepFaker f = Faker("eventManager.detach", 7); return EncodeToBytes(f); };
    s["faker_rep_analog"] = [] { CRepFaker f = Faker("AnalogAlarm.listMethod", 8); return EncodeToBytes(f); };
    s["faker_rep_system"] = [] { CRepFaker f = Faker("system.listMethod", 9); return EncodeToBytes(f); };
    s["faker_rep_alarmlist"] = [] { CRepFaker f = Faker("alarm.listMethod", 10); return EncodeToBytes(f); };
    s["faker_rep_alarminst"] = [] {
        // Counters of its own make the sample start from the same state each time, whatever other
        // replies have been encoded before. They live until the encoding is done.
        CJsonRpcCounters fresh;
        CRepFaker f = Faker("alarm.factory.instance", 11);
        f.m_counters = &fresh;
        return EncodeToBytes(f);
    };
    s["faker_rep_arm"] = [] { CRepFaker f = Faker("alarm.setArmMode", 12); return EncodeToBytes(f); };
    s["faker_rep_destroy"] = [] { CRepFaker f = Faker("alarm.destroy", 13); return EncodeToBytes(f); };
    // Differs from the name in the sample before only by its capitals, and is listed as unknown:
    // method names are compared with regard to case.
    s["faker_rep_unknown"] = [] { CRepFaker f = Faker("Alarm.Destroy", 14); return EncodeToBytes(f); };
    return s;
}

// Requests as the platform sends them, decoded through the packet parser.
template <class Message>
Message *Parsed(COperation &op, Bytes &packet)
{
    // Parses one packet and returns its message as the expected type, or null when the parser made
    // another type or none. The message hangs on the operation, so callers keep the operation in
    // the same scope as the pointer. The checks here do not stop the test; callers stop with their
    // own assertion before they use the pointer.
    EXPECT_EQ(0, op.Parse(packet.data(), uint32_t(packet.size()), true));
    Message *m = dynamic_cast<Message *>(op.m_message);
    EXPECT_NE(nullptr, m);
    return m;
}

} // namespace

TEST(WireCross, OurEncodersMatchThePythonEncoder)
{
    const std::map<std::string, Bytes> python = PythonSamples();
    const auto ours = OurSamples();
    // Stops with one clear failure when the encoder gave nothing, instead of going on to look for
    // the first sample.
    ASSERT_FALSE(python.empty());
    size_t compared = 0;
    for (const auto &entry : ours) {
        SCOPED_TRACE(entry.first);
        auto it = python.find(entry.first);
        // Has to stop the test, because the next line reads through the iterator, which must not
        // happen at the end of the map.
        ASSERT_NE(python.end(), it) << "python has no such sample";
        // Compared as hex text, so that a failure prints both packets in readable form.
        EXPECT_EQ(ToHex(it->second), ToHex(entry.second()));
        ++compared;
    }
    // Every python sample not built here is a request the device only decodes (below).
    for (const auto &entry : python) {
        // The other direction: a sample added only on the python side fails here until it is built
        // above or named in this list.
        if (!ours.count(entry.first)) {
            EXPECT_TRUE(entry.first == "search_req" || entry.first == "mediacap_req" || entry.first == "alarm_req"
                        || entry.first == "faker_req")
                << entry.first;
        }
    }
    // The table above holds 74 samples. At least 71 must have been compared, so the test cannot
    // pass with a table that has been cut down much further.
    EXPECT_GT(compared, 70u);
}

TEST(WireCross, DecodersReadThePythonRequests)
{
    // Not const, because the lookups use the index operator and the parser takes a packet it may
    // change. A name missing from the listing gives an empty packet here and no error at the
    // lookup itself.
    std::map<std::string, Bytes> py = PythonSamples();
    {
        COperation op;
        CReqLogin *m = Parsed<CReqLogin>(op, py["login_req_long"]);
        ASSERT_TRUE(m);
        // All nine characters of the long name have to come back.
        EXPECT_STREQ("operator9", m->m_userName);
        EXPECT_STREQ("pw", m->m_password);
    }
    {
        COperation op;
        CReqSubLogin *m = Parsed<CReqSubLogin>(op, py["sublogin_req_bin"]);
        ASSERT_TRUE(m);
        EXPECT_EQ(42u, m->m_sessionId);
        // The sample was built for connection 7, so the binary form holds one more than the id,
        // and the decoder does not take the one off again.
        EXPECT_EQ(8u, m->m_connectionId) << "the request decoder reads byte 13 as it is";
        EXPECT_EQ(9, m->m_byte2);
    }
    {
        COperation op;
        CReqSubLogin *m = Parsed<CReqSubLogin>(op, py["sublogin_req_text"]);
        ASSERT_TRUE(m);
        EXPECT_EQ(11u, m->m_transactionId);
        // The text form gives the 7 unchanged, so the two forms yield different ids for the same
        // connection.
        EXPECT_EQ(7u, m->m_connectionId);
    }
    {
        COperation op;
        CReqRealPlay *m = Parsed<CReqRealPlay>(op, py["realplay_req_text"]);
        ASSERT_TRUE(m);
        EXPECT_EQ(40, m->m_channel);
        EXPECT_EQ(3u, m->m_connectionId);
        EXPECT_STREQ("10.0.0.9", m->m_ip);
        EXPECT_EQ(6000u, m->m_port);
    }
    {
        COperation op;
        CReqRealPlay *m = Parsed<CReqRealPlay>(op, py["realplay_req_udp"]);
        ASSERT_TRUE(m);
        EXPECT_EQ(3, m->m_channel);
        EXPECT_STREQ("192.168.1.20", m->m_ip);
        // Entry 11 holds 12 because the states were filled with index + 1.
        EXPECT_EQ(12, m->m_channelState[11]);
    }
    // Both forms were built from the same values and must decode alike, so one set of checks
    // serves for the two. The trace tells which form failed.
    for (const char *name : {"playback_req_bin", "playback_req_text"}) {
        SCOPED_TRACE(name);
        COperation op;
        CReqPlayBack *m = Parsed<CReqPlayBack>(op, py[name]);
        ASSERT_TRUE(m);
        EXPECT_EQ(1, m->m_start);
        EXPECT_EQ(0, m->m_download);
        EXPECT_EQ(2, m->m_channel);
        EXPECT_EQ(2015, m->m_startTime[0]);
        // Index 0 is the year, 4 the minute and 5 the second.
        EXPECT_EQ(30, m->m_startTime[4]);
        EXPECT_EQ(2015, m->m_endTime[0]);
        EXPECT_EQ(58, m->m_endTime[5]);
        EXPECT_EQ(4, m->m_type);
        EXPECT_EQ(6, m->m_hint);
        EXPECT_EQ(3u, m->m_driveNo);
    }
    for (const char *name : {"download_req_bin", "download_req_text"}) {
        SCOPED_TRACE(name);
        COperation op;
        CReqPlayBack *m = Parsed<CReqPlayBack>(op, py[name]);
        ASSERT_TRUE(m);
        EXPECT_EQ(1, m->m_download);
        // Index 2 is the day, here the 29th of February.
        EXPECT_EQ(29, m->m_startTime[2]);
    }
    for (const char *name : {"playback_stop_bin", "playback_stop_text"}) {
        COperation op;
        CReqPlayBack *m = Parsed<CReqPlayBack>(op, py[name]);
        ASSERT_TRUE(m);
        // The start field is what marks a stop; the channel shows that the rest of the request was
        // read as well.
        EXPECT_EQ(0, m->m_start);
        EXPECT_EQ(9, m->m_channel);
    }
    // The binary request has no transaction or connection set, so only the fields that both forms
    // share are compared.
    for (const char *name : {"seek_req_time", "seek_req_text"}) {
        COperation op;
        CReqSeekPlay *m = Parsed<CReqSeekPlay>(op, py[name]);
        ASSERT_TRUE(m);
        EXPECT_EQ(1u, m->m_offsetType);
        EXPECT_EQ(90u, m->m_offsetValue);
        EXPECT_EQ(1, m->m_channel);
    }
    {
        COperation op;
        CReqSeekPlay *m = Parsed<CReqSeekPlay>(op, py["seek_req_bytes"]);
        ASSERT_TRUE(m);
        EXPECT_EQ(0u, m->m_offsetType);
        // 123456 needs more than two bytes, so a value cut to 16 bits would be noticed.
        EXPECT_EQ(123456u, m->m_offsetValue);
    }
    for (const char *name : {"pause_req_bin", "pause_req_text"}) {
        COperation op;
        CReqPausePlay *m = Parsed<CReqPausePlay>(op, py[name]);
        ASSERT_TRUE(m);
        // Zero asks for a pause; the resume request below differs by the 1 in this field.
        EXPECT_EQ(0u, m->m_playing);
        EXPECT_EQ(4, m->m_channel);
    }
    {
        COperation op;
        CReqPausePlay *m = Parsed<CReqPausePlay>(op, py["resume_req_bin"]);
        ASSERT_TRUE(m);
        EXPECT_EQ(1u, m->m_playing);
    }
    {
        COperation op;
        CReqSearch *m = Parsed<CReqSearch>(op, py["search_req"]);
        ASSERT_TRUE(m);
        EXPECT_EQ(2u, m->m_channel);
        // The expected time is packed in the same way, so the two are compared as single numbers
        // and any wrong part of the date shows.
        EXPECT_EQ(PackedTime::Pack(2015, 6, 1, 12, 30, 15).value, m->m_startTime.value);
    }
    {
        COperation op;
        CReqQueryConfig *m = Parsed<CReqQueryConfig>(op, py["queryconfig_req"]);
        ASSERT_TRUE(m);
        EXPECT_EQ(2u, m->m_configType);
        EXPECT_EQ(4u, m->m_byte24);
        // Must stop the test on a wrong length, because the comparison below reads three bytes of
        // the body.
        ASSERT_EQ(3u, m->m_bodyLength);
        EXPECT_EQ(0, std::memcmp(m->m_body, "xyz", 3));
    }
    {
        COperation op;
        CReqUserAccount *m = Parsed<CReqUserAccount>(op, py["useraccount_req"]);
        ASSERT_TRUE(m);
        EXPECT_EQ(9u, m->m_queryType);
        // The length must match the two bytes "ab" that the sample was built with.
        EXPECT_EQ(2u, m->m_bodyLength);
    }
    {
        COperation op;
        CReqAddConn *m = Parsed<CReqAddConn>(op, py["addconn_req"]);
        ASSERT_TRUE(m);
        EXPECT_EQ(12u, m->m_transactionId);
        EXPECT_EQ(1u, m->m_connectProtocol);
    }
    {
        COperation op;
        CReqDelConn *m = Parsed<CReqDelConn>(op, py["delconn_req"]);
        ASSERT_TRUE(m);
        EXPECT_EQ(5u, m->m_connectionId);
    }
    {
        COperation op;
        CReqAlarm *m = Parsed<CReqAlarm>(op, py["alarm_req"]);
        ASSERT_TRUE(m);
        EXPECT_EQ(1u, m->m_alarmType);
        EXPECT_EQ(5u, m->m_byte8);
        // The decoder turns the request into a list with one entry for each of 16 channels.
        EXPECT_EQ(16u, m->m_channels.size());
    }
    {
        COperation op;
        CReqFaker *m = Parsed<CReqFaker>(op, py["faker_req"]);
        ASSERT_TRUE(m);
        EXPECT_EQ("eventManager.factory.instance", m->m_method);
        EXPECT_EQ(5u, m->m_id);
        EXPECT_EQ(12u, m->m_session) << "the JSON session replaces the header's";
        // The value from the header stays next to the session taken from the JSON text; 77 and 12
        // are also what the Faker helper puts into the replies.
        EXPECT_EQ(77u, m->m_headerValue);
    }
}
