// What the message decoders read from packets, including packets that do not fit their
// fields, and the encoders' forms that depend on the message state.
#include "ProtocolTestUtil.h"

#include "protocol/ConfigMessages.h"
#include "protocol/InfoMessages.h"
#include "protocol/LoginMessages.h"
#include "protocol/MediaMessages.h"
#include "support/DebugOutput.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace DevProto;

namespace {

// Feeds hand-made packets to the message decoders and checks the fields they fill, and encodes
// messages to check the length and bytes of the result. Header gives a zeroed 32-byte header with
// only the command set, on which a test places the bytes it needs, while TextPacket, from the
// shared helpers, is used for text bodies. Decoded works on a new message each time, so a field
// that the packet does not carry shows its default. It takes the packet by value, which leaves the
// caller's bytes untouched for a second decode.
template <class Message>
Message Decoded(Bytes packet)
{
    Message m;
    // Zero alone says little, since a packet too short to read gives it as well; the field checks
    // that follow carry the tests.
    EXPECT_EQ(0, m.Decode(packet.data(), uint32_t(packet.size())));
    return m;
}

Bytes Header(uint8_t command)
{
    Bytes p(32, 0);
    p[0] = command;
    return p;
}

std::string Field16(const char (&f)[16])
{
    // strnlen, because a name of 16 or more characters fills the field and leaves no terminator.
    return std::string(f, strnlen(f, 16));
}

} // namespace

TEST(LoginMessages, LongFormTokens)
{
    // The name has 20 characters for a field of 16, so it ends at "p"; "&&" separates it from the
    // password.
    Bytes p = TextPacket(0xA0, "abcdefghijklmnopqrst&&secret");
    CReqLogin m = Decoded<CReqLogin>(p);
    EXPECT_EQ(0, std::memcmp(m.m_userName, "abcdefghijklmnop", 16)) << "cut to 16 bytes without terminator";
    EXPECT_EQ("secret", Field16(m.m_password));

    m = Decoded<CReqLogin>(TextPacket(0xA0, "operator9"));
    EXPECT_EQ("operator9", Field16(m.m_userName));
    EXPECT_EQ("", Field16(m.m_password)) << "missing second token";

    // A body beyond 1023 bytes is read as its first 1023.
    m = Decoded<CReqLogin>(TextPacket(0xA0, std::string(2000, 'x') + "&&pw"));
    // The separator stands at byte 2000, beyond the part that is read, so the name fills its field
    // and no password is found.
    EXPECT_EQ(std::string(16, 'x'), std::string(m.m_userName, 16));
    EXPECT_EQ("", Field16(m.m_password));
}

TEST(LoginMessages, ShortFormReadsEightBytesEach)
{
    CReqLogin out;
    std::strcpy(out.m_userName, "admin");
    std::strcpy(out.m_password, "123456");
    out.m_optionFlag = 1;
    Bytes p = EncodeToBytes(out);
    // Both texts are under eight bytes and fit in the header, so there is no body.
    ASSERT_EQ(32u, p.size());
    CReqLogin in = Decoded<CReqLogin>(p);
    EXPECT_EQ("admin", Field16(in.m_userName));
    EXPECT_EQ("123456", Field16(in.m_password));
    EXPECT_EQ(1u, in.m_optionFlag);
}

TEST(LoginMessages, SubLoginReplyForms)
{
    CRepSubLogin r;
    r.m_accepted = 0;
    r.m_protocolVersion = 5;
    r.m_connectionId = 0; // the module leaves it 0: byte 12 says "not the last"
    r.m_channelCount = 100;
    r.m_rawConnection = 9;
    Bytes p = EncodeToBytes(r);
    ASSERT_EQ(32u, p.size());
    EXPECT_EQ(0xF1, p[0]);
    EXPECT_EQ(1, p[12]);
    // The raw number goes out as it is, but decoding takes 1 off, so a round trip does not give
    // back the same value: 9 becomes 8.
    EXPECT_EQ(9, p[13]);
    EXPECT_EQ(1, p[14]) << "refused";

    CRepSubLogin back = Decoded<CRepSubLogin>(p);
    EXPECT_EQ(8u, back.m_connectionId) << "byte 13 minus 1";
    EXPECT_EQ(0u, back.m_accepted);

    // In the text form the ConnectionID is taken as written, without the 1 taken off in the binary
    // form.
    CRepSubLogin text = Decoded<CRepSubLogin>(TextPacket(0xF4, "TransactionID:4\r\nSessionID:5\r\nConnectionID:6\r\nFaultCode:OK_Restart\r\n\r\n"));
    EXPECT_EQ(0u, text.m_accepted) << "only OK accepts";
    EXPECT_EQ(6u, text.m_connectionId);
}

TEST(LoginMessages, FaultCodeAndOverlongAddress)
{
    const std::string head = "TransactionID:3\r\nMethod:AddObjectResponse\r\nParameterName:x\r\n";
    // Unlike the sub-login reply, which counts OK_Restart as a refusal, this one gives it status
    // 1; "busy" gives 2, and 0 is left for a reply without the line.
    CRepAddConn m = Decoded<CRepAddConn>(TextPacket(0xF4, head + "FaultCode:OK_Restart\r\nIP:10.0.0.1\r\n\r\n"));
    EXPECT_EQ(1, m.m_status);
    EXPECT_STREQ("10.0.0.1", m.m_ip);
    // 32 characters leave no room for a terminator in the field, and the address is dropped rather
    // than cut.
    m = Decoded<CRepAddConn>(TextPacket(0xF4, head + "FaultCode:busy\r\nIP:" + std::string(32, '1') + "\r\n\r\n"));
    EXPECT_EQ(2, m.m_status);
    EXPECT_STREQ("", m.m_ip) << "an address that does not fit counts as absent";
    m = Decoded<CRepAddConn>(TextPacket(0xF4, head + "\r\n"));
    EXPECT_EQ(0, m.m_status) << "no FaultCode line";
}

TEST(MediaMessages, RealMonitorBinaryForms)
{
    Bytes udp = Header(0x11);
    // A 32-byte header and 40 bytes of body, the length given in byte 4. Byte 26 is 1 here for
    // UDP; the TCP packet below leaves it 0.
    udp.resize(72, 0);
    udp[4] = 40;
    udp[26] = 1;
    const uint8_t addr[] = {10, 20, 30, 40};
    std::memcpy(&udp[32], addr, 4);
    PutU16(&udp[36], 5004);
    udp[38] = 200; // above 127: read as a signed byte
    udp[39] = 7;
    udp[40] = 1;
    CReqRealPlay m = Decoded<CReqRealPlay>(udp);
    EXPECT_STREQ("10.20.30.40", m.m_ip);
    EXPECT_EQ(5004u, m.m_port);
    // 200 - 256 = -56, so a channel number from the wire can be negative and needs a range check
    // before it is used as an index.
    EXPECT_EQ(-56, m.m_channel);
    // Byte 39 holds 7, yet both fields checked here are 1, so that value is not passed on as it
    // stands.
    EXPECT_EQ(1u, m.m_state);
    EXPECT_EQ(1, m.m_stream);

    Bytes tcp = Header(0x11);
    tcp.resize(48, 0);
    // The TCP form has one byte for each of 16 channels: states from byte 8, still in the header,
    // and streams from byte 32, the start of the body. Different starting values tell the two
    // apart.
    for (int i = 0; i < 16; ++i)
        tcp[8 + i] = uint8_t(i + 1), tcp[32 + i] = uint8_t(i + 100);
    m = Decoded<CReqRealPlay>(tcp);
    EXPECT_EQ(16, m.m_channelState[15]);
    EXPECT_EQ(115, m.m_channelStream[15]);
    EXPECT_EQ(0, m.m_channel) << "no channel field in the TCP form";
}

TEST(MediaMessages, RealMonitorTextInsideBinaryCommand)
{
    CReqRealPlay m = Decoded<CReqRealPlay>(
        TextPacket(0x11, "ChannelName:40\r\nStream:1\r\nOperate:3\r\nProtocol:udp\r\nip:10.0.0.9\r\nport:6000\r\n\r\n"));
    // ChannelName is taken as written, while the playback text below counts from 1.
    EXPECT_EQ(40, m.m_channel);
    // Operate 3 also gives state 1, so the state is not a copy of the number sent.
    EXPECT_EQ(1u, m.m_state);
    EXPECT_EQ(1, m.m_connectProtocol);
    EXPECT_STREQ("10.0.0.9", m.m_ip);
    EXPECT_EQ(6000u, m.m_port);

    // A header-only packet whose last header bytes happen to be CR LF stays binary.
    Bytes p = Header(0x11);
    // Byte 26 is 2 here, and finding it in the field shows that the binary reading was used.
    p[28] = '\r', p[29] = '\n', p[26] = 2;
    m = Decoded<CReqRealPlay>(p);
    EXPECT_EQ(2, m.m_connectProtocol);
}

TEST(MediaMessages, PlaybackRequests)
{
    const std::string text = "TransactionID:31\r\nMethod:GetParameterNames\r\nParameterName:Orvex.Device.Network.PlayBack.General\r\n"
                             "channel:3\r\nConnectionID:4\r\n\t\t\t\tStartTime:2015&6&1&12&30&0\r\n"
                             "EndTime:2015&6&1&23&59&58\r\nDriveNo:3\r\nClusterNo:77\r\nHint:6\r\nType:4\r\nIsTime:1\r\n\r\n";
    // A GetParameterNames request is the one that starts playback. Its channel 3 becomes 2, and
    // the tabs before StartTime do not keep the line from being found.
    CReqPlayBack m = Decoded<CReqPlayBack>(TextPacket(0xF4, text));
    EXPECT_EQ(1, m.m_start);
    EXPECT_EQ(0, m.m_download);
    EXPECT_EQ(2, m.m_channel);
    EXPECT_EQ(23, m.m_endTime[3]);
    EXPECT_EQ(59, m.m_endTime[4]);
    EXPECT_EQ(12, m.m_startTime[3]);

    // The lowest int names no channel (there is none before it): the request keeps its default.
    std::string lowest = text;
    // Taking 1 off the lowest int would overflow. The 9 is the length of "channel:3", the part
    // replaced.
    lowest.replace(lowest.find("channel:3"), 9, "channel:-2147483648");
    EXPECT_EQ(CReqPlayBack().m_channel, Decoded<CReqPlayBack>(TextPacket(0xF4, lowest)).m_channel);

    Bytes stop = Header(0xC9);
    // The binary stop counts channels from 1 too, so 1 becomes channel 0.
    stop[8] = 1;
    m = Decoded<CReqPlayBack>(stop);
    EXPECT_EQ(0, m.m_start);
    EXPECT_EQ(0, m.m_channel);
}

TEST(MediaMessages, PlaybackDataEndMark)
{
    Bytes end = Header(0xBB);
    end[15] = 0x12;
    CRepPlayBackData m = Decoded<CRepPlayBackData>(end);
    EXPECT_EQ(1u, m.m_endMark);
    end[15] = 0;
    m = Decoded<CRepPlayBackData>(end);
    EXPECT_EQ(0u, m.m_endMark);
    EXPECT_EQ(0u, m.m_dataLength);

    // The encoder writes into the caller's block and keeps a prepared length field.
    Bytes block(32 + 5, 0xEE);
    // The block is filled with 0xEE beforehand, so any byte the encoder writes shows; the length
    // is set to 0 to see that it stays.
    PutU32(&block[4], 0);
    CRepPlayBackData out;
    out.m_block = block.data();
    out.m_channel = 4;
    out.m_endMark = 1;
    uint32_t length = 0;
    // The result is the caller's own block, so it must not be freed, unlike the buffer that the
    // work sheet's Encode returns.
    EXPECT_EQ(block.data(), out.Encode(length));
    EXPECT_EQ(32u, length);
    EXPECT_EQ(0x12, block[15]);
    EXPECT_EQ(0u, U32At(block, 4));
    EXPECT_EQ(0xEE, block[32]) << "the data area is left alone";
}

TEST(MediaMessages, SeekCarriesItsOffsetInOneOfTwoFields)
{
    Bytes p = Header(0xCA);
    p[8] = 2;
    PutU32(&p[9], 90);
    // All ones in the second field means that it is unused, so the 90 from the first counts, with
    // type 1. Below, 4096 in the second field wins over the 90 still standing in the first, and
    // the type is 0. The channel counts from 1, so 2 becomes 1.
    PutU32(&p[16], 0xFFFFFFFF);
    CReqSeekPlay m = Decoded<CReqSeekPlay>(p);
    EXPECT_EQ(1u, m.m_offsetType);
    EXPECT_EQ(90u, m.m_offsetValue);
    EXPECT_EQ(1, m.m_channel);
    PutU32(&p[16], 4096);
    m = Decoded<CReqSeekPlay>(p);
    EXPECT_EQ(0u, m.m_offsetType);
    EXPECT_EQ(4096u, m.m_offsetValue);
}

TEST(MediaMessages, TextRepliesOnlyFromVersionSix)
{
    CRepRealPlay a;
    CRepPlayBack b;
    CRepSeekPlay c;
    CRepPausePlay d;
    a.m_protocolVersion = b.m_protocolVersion = c.m_protocolVersion = d.m_protocolVersion = 5;
    EXPECT_TRUE(EncodeToBytes(a).empty());
    EXPECT_TRUE(EncodeToBytes(b).empty());
    EXPECT_TRUE(EncodeToBytes(c).empty());
    EXPECT_TRUE(EncodeToBytes(d).empty());
    // Of the four replies, only this one is tried at version 6.
    b.m_protocolVersion = 6;
    EXPECT_FALSE(EncodeToBytes(b).empty());
}

TEST(MediaMessages, PackedTimeAndSearch)
{
    const PackedTime t = PackedTime::Pack(2015, 6, 1, 23, 59, 58);
    // The top six bits hold the years since 2000, here 2015 - 2000 = 15, so 2063 is the last year
    // that fits.
    EXPECT_EQ(15u, t.value >> 26);
    EXPECT_EQ(2015, t.Year());
    EXPECT_EQ(58, t.Second());

    Bytes p = Header(0xA5);
    p[8] = 2;
    PutU16(&p[9], 2015);
    p[11] = 6, p[12] = 1, p[13] = 23, p[14] = 59, p[15] = 58;
    CReqSearch s = Decoded<CReqSearch>(p);
    // Here the channel byte is taken as it is, unlike in the seek request.
    EXPECT_EQ(2u, s.m_channel);
    EXPECT_EQ(t.value, s.m_startTime.value);

    CRepSearch r;
    r.m_count = 17;
    // Too many records give no packet at all instead of a shortened list, while a count of 0 still
    // gives a full header, so the two can be told apart.
    EXPECT_TRUE(EncodeToBytes(r).empty()) << "the reply holds 16 records";
    r.m_count = 0;
    EXPECT_EQ(32u, EncodeToBytes(r).size());
}

TEST(ConfigMessages, BodiesAndHeaders)
{
    CRepQueryConfig r;
    // Only the length is set, with no data: the encoder fills the body with zeros, 32 + 88 = 120
    // bytes in all.
    r.m_bodyLength = 88;
    Bytes p = EncodeToBytes(r);
    ASSERT_EQ(120u, p.size());
    EXPECT_EQ(Bytes(88, 0), Bytes(p.begin() + 32, p.end()));
    EXPECT_EQ(2, p[19]);

    CReqQueryConfig q = Decoded<CReqQueryConfig>(Header(0xA3));
    EXPECT_EQ(0u, q.m_bodyLength);

    CWorkSheetConfig sheet;
    uint32_t length = 0;
    // The configuration classes encode the bare body without a header, into a buffer that the
    // caller frees.
    uint8_t *body = sheet.Encode(length);
    EXPECT_EQ(1180u, length);
    std::free(body);
    CNewConfigSetting setting;
    EXPECT_EQ(Bytes(256, 0), EncodeToBytes(setting));
    CNetConfig net;
    EXPECT_EQ(88u, EncodeToBytes(net).size());
}

TEST(InfoMessages, AlarmSubscriptionChannels)
{
    Bytes p = Header(0x68);
    p[12] = 3;
    p[13] = 1;
    PutU32(&p[28], 0x80000000);
    CReqAlarm m = Decoded<CReqAlarm>(p);
    ASSERT_EQ(16u, m.m_channels.size()) << "a request from the factory lists 0 to 15";
    EXPECT_EQ(15, m.m_channels.back());
    EXPECT_EQ(3u, m.m_alarmType);

    // The channel count has to be set before Decode, as it decides whether the mask is read. The
    // word at byte 28 covers channels 32 to 63, so its highest bit is 32 and its lowest 63.
    CReqAlarm wide;
    wide.m_channelCount = 100;
    PutU32(&p[28], 0x80000001);
    wide.Decode(p.data(), uint32_t(p.size()));
    EXPECT_EQ((std::vector<int32_t>{32, 63}), wide.m_channels) << "most significant bit first";
}

TEST(InfoMessages, AlarmReplyForms)
{
    CRepAlarm r;
    r.m_alarmType = 14;
    r.m_channelCount = 0;
    Bytes p = EncodeToBytes(r);
    EXPECT_EQ("\r\n", std::string(p.begin(), p.end())) << "no channels: only the closing line";
    r.m_alarmType = 5;
    r.m_channelCount = 100;
    EXPECT_TRUE(EncodeToBytes(r).empty()) << "a type without a form";
    r.m_alarmType = 1;
    // One 36-byte packet covers 32 channels, so 100 channels take four: 4 * 36 = 144.
    EXPECT_EQ(144u, EncodeToBytes(r).size());
}

TEST(InfoMessages, MediaCapabilityRequestGoesToDebugOutput)
{
    std::string seen;
    DebugOutputSink old = SetDebugOutputSink([&](const std::string &line) { seen += line; });
    Bytes p = Header(0x83);
    p[9] = 3;
    CReqMediaCapInfo m = Decoded<CReqMediaCapInfo>(p);
    SetDebugOutputSink(old);
    EXPECT_EQ(3u, m.m_mediaType);
    EXPECT_EQ("=*******=Get CMD: 3 \n", seen);
}

TEST(Decoders, ShortPacketsAreNotRead)
{
    // Called directly with less than a header, every decoder leaves its fields alone.
    Bytes tiny = {0xF4, 0, 0, 0};
    CReqPlayBack a;
    // A value other than the default, to show that the decoder did not touch it.
    a.m_channel = 7;
    EXPECT_EQ(0, a.Decode(tiny.data(), uint32_t(tiny.size())));
    EXPECT_EQ(7, a.m_channel);
    CReqAddConn b;
    EXPECT_EQ(0, b.Decode(tiny.data(), uint32_t(tiny.size())));
    CReqLogin c;
    EXPECT_EQ(0, c.Decode(tiny.data(), uint32_t(tiny.size())));
}
