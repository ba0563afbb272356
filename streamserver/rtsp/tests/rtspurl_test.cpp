// The stream URL grammar and the filter that rewrites foreign URL forms.
#include "LogCapture.h"
#include "StreamApp/RtspLog.h"
#include "StreamApp/RtspUrlParser.h"
#include "StreamApp/UrlFilter.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace Orvex::StreamApp;
using Orvex::Infra::CTime;
using StreamSvrTest::LogCapture;

TEST(RtspUrlGrammar, LiveUrls) {
  LogCapture cap;
  const struct {
    const char* url;
    bool ok;
    int channel;
    int subtype;
    bool multicast;
    int expand;
    const char* filtered;
  } cases[] = {
      {"rtsp://10.0.0.5/cam/realmonitor?channel=1&subtype=0", true, 1, 0, false, 0,
       "cam/realmonitor?channel=1&subtype=0"},
      {"rtsp://10.0.0.5:554/cam/realmonitor?channel=3&subtype=1&encrypt=1", true, 3, 1, false, 0,
       "cam/realmonitor?channel=3&subtype=1&encrypt=1"},
      {"rtsp://10.0.0.5/cam/realmonitor?channel=1&subtype=0&unicast=false", true, 1, 0, true, 0,
       "cam/realmonitor?channel=1&subtype=0"},
      {"rtsp://10.0.0.5/cam/realmonitor?channel=1&subtype=0&unicast=true&proto=Onvif", true, 1, 0, false, 1,
       "cam/realmonitor?channel=1&subtype=0"},
      {"rtsp://10.0.0.5/cam/realmonitor?channel=2&proto=Orvex3&subtype=2&authbasic=YWRtaW46c2VjcmV0", true, 2, 2,
       false, 2, "cam/realmonitor?channel=2&subtype=2"},
      {"rtsp://10.0.0.5/cam/realmonitor?channel=1&subtype=0&unicast=maybe", false, -1, -1, false, 0, ""},
      {"rtsp://10.0.0.5/cam/realmonitor?channel=1&subtype=0&audio=1", false, -1, -1, false, 0, ""},
      {"rtsp://10.0.0.5/cam/realmonitor?channel=1&subtype", false, -1, -1, false, 0, ""},
      {"rtsp://10.0.0.5/cam/realmonitor?channel=1", false, 1, -1, false, 0, ""},
      {"rtsp://10.0.0.5/cam/realmonitor?channel=1&subtype=0x", false, 1, 0, false, 0, ""},
      {"rtsp://10.0.0.5/proxy=1/cam/realmonitor?channel=1&subtype=0", false, -1, -1, false, 0, ""},
  };
  for (const auto& c : cases) {
    CRtspUrlParser p;
    EXPECT_EQ(c.ok, p.parseUrl(c.url)) << c.url;
    EXPECT_EQ(c.ok, p.isParsed()) << c.url;
    EXPECT_EQ(c.channel, p.getLiveChannel()) << c.url;
    EXPECT_EQ(c.subtype, p.getLiveSubtype()) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(urlTypeLive, p.getUrlType()) << c.url;
    EXPECT_EQ(c.multicast, p.isMulticast()) << c.url;
    EXPECT_EQ(c.expand, p.getExpandFlag()) << c.url;
    std::string filtered;
    p.getFilteredContent(filtered);
    EXPECT_EQ(c.filtered, filtered) << c.url;
  }
  // Credentials carried by the URL never reach the log.
  EXPECT_EQ(std::string::npos, cap.all().find("YWRtaW46c2VjcmV0"));
  EXPECT_EQ(1, cap.count("undefined expand: [audio] ,please check legal url!\n"));
  EXPECT_EQ(1, cap.count("cann't find subtype param"));
  EXPECT_EQ(1, cap.count("Rtsp url parser don't support this format:"));
}

TEST(RtspUrlGrammar, PlaybackUrls) {
  CRtspUrlParser byTime;
  ASSERT_TRUE(byTime.parseUrl("rtsp://10.0.0.5/cam/playback?channel=2&subtype=1&starttime=2015_07_03_10_00_00"
                              "&endtime=2015_07_03_11_30_15"));
  EXPECT_EQ(urlTypeVod, byTime.getUrlType());
  UrlKeyInfo k;
  ASSERT_EQ(0, byTime.getUrlInfo(k));
  EXPECT_EQ(urlKeyTime, k.keyType);
  EXPECT_EQ(2, k.channel);
  EXPECT_EQ(1, k.subtype);
  EXPECT_EQ(CTime(2015, 7, 3, 10, 0, 0), k.startTime);
  EXPECT_EQ(CTime(2015, 7, 3, 11, 30, 15), k.endTime);
  EXPECT_EQ(0, k.countFlag);

  CRtspUrlParser counted;
  ASSERT_TRUE(counted.parse("cam/playback?channel=4&starttime=2020_1_2_3_4_5&Count=1"));
  ASSERT_EQ(0, counted.getUrlInfo(k));
  EXPECT_EQ(0, k.subtype);
  EXPECT_EQ(1, k.countFlag);
  EXPECT_EQ(CTime(2020, 1, 2, 3, 4, 5), k.startTime);
  EXPECT_EQ(CTime(static_cast<int64_t>(0)), k.endTime);

  CRtspUrlParser token;
  ASSERT_TRUE(token.parseUrl("rtsp://10.0.0.5/cam/playback?token=ab12cd34"));
  ASSERT_EQ(0, token.getUrlInfo(k));
  EXPECT_EQ(urlKeyToken, k.keyType);
  EXPECT_STREQ("ab12cd34", k.token);
  CRtspUrlParser longToken;
  ASSERT_TRUE(longToken.parse(("cam/playback?token=" + std::string(300, 't')).c_str()));
  ASSERT_EQ(0, longToken.getUrlInfo(k));
  EXPECT_EQ(254u, std::strlen(k.token));

  CRtspUrlParser file;
  ASSERT_TRUE(file.parseUrl("rtsp://10.0.0.5/mnt/sd/2024-01-02/001.dav"));
  EXPECT_EQ(urlTypeVod, file.getUrlType());
  ASSERT_EQ(0, file.getUrlInfo(k));
  EXPECT_EQ(urlKeyFile, k.keyType);
  EXPECT_EQ("mnt/sd/2024-01-02/001.dav", k.fileName);

  LogCapture cap;
  const char* const refused[] = {
      "rtsp://10.0.0.5/cam/playback?token=ab12&encrypt=1",
      "rtsp://10.0.0.5/cam/playback?channel=2&endtime=2015_07_03_11_30_15",
      "rtsp://10.0.0.5/cam/playback?channel=2&starttime=2015_07_03",
      "rtsp://10.0.0.5/cam/playback?channel=2&starttime=2015_07_03_10_00_00&endtime=x",
      "rtsp://10.0.0.5/cam/playback?starttime=2015_07_03_10_00_00",
      "rtsp://10.0.0.5/cam/playback?starttime=2015_07_03_10_00_00&token=x",
      "rtsp://10.0.0.5/x?token=ab12",
      "rtsp://10.0.0.5/.dav",
      // A path cut to the buffer would name another file.
      "rtsp://10.0.0.5/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa/x.dav",
  };
  for (const char* url : refused) {
    CRtspUrlParser p;
    EXPECT_FALSE(p.parseUrl(url)) << url;
    EXPECT_EQ(-1, p.getUrlInfo(k)) << url;
  }
  EXPECT_EQ(1, cap.count("cann't find starttime:"));
  EXPECT_EQ(1, cap.count("cann't find channel:"));
  EXPECT_EQ(2, cap.count("cann't find url type!\n"));
}

TEST(RtspUrlGrammar, UrlShapes) {
  LogCapture cap;
  const struct {
    const char* url;
    bool ok;
    int type;
    const char* log;
  } cases[] = {
      {"rtsp://10.0.0.5/", true, urlTypeUnknown, nullptr},
      {"rtsp://", true, urlTypeUnknown, nullptr},
      {"rtsp://10.0.0.5", false, urlTypeUnknown, "strparser expect slash(/) is not found!\n"},
      {"", false, urlTypeUnknown, "parseUrl, invalid param!\n"},
      {"http://10.0.0.5/cam/realmonitor?channel=1&subtype=0", false, urlTypeUnknown, "illegal rtsp format!url:"},
      {"rtsp://10.0.0.5/index.html", false, urlTypeUnknown, "parse content failed!\n"},
      {"rtsp://10.0.0.5/a&b", false, urlTypeUnknown, "invalid expand info!\n"},
  };
  for (const auto& c : cases) {
    cap.clear();
    CRtspUrlParser p;
    EXPECT_EQ(c.ok, p.parseUrl(c.url)) << c.url;
    EXPECT_EQ(c.type, p.getUrlType()) << c.url;
    if (c.log) {
      EXPECT_EQ(1, cap.count(c.log)) << c.url;
    }
  }
  CRtspUrlParser p;
  EXPECT_FALSE(p.parse(nullptr));
  EXPECT_EQ(-1, p.onParseFailed(nullptr));
}

TEST(RtspUrlFilter, ForeignFormsBecomeTheLiveForm) {
  LogCapture cap;
  CUrlFilter filter;
  ASSERT_EQ(0, filter.addUrlMap("/stream/front", 3, 1));
  EXPECT_EQ(-1, filter.addUrlMap("/stream/bad", -1, 0));
  EXPECT_EQ(-1, filter.addUrlMap(nullptr, 1, 0));
  EXPECT_EQ(2, cap.count("Invalid paramter\n"));
  const struct {
    const char* url;
    const char* out;
  } cases[] = {
      {"rtsp://10.0.0.5:8554/stream/front", "rtsp://10.0.0.5:8554/cam/realmonitor?channel=3&subtype=1"},
      {"rtsp://192.168.1.9/stream/front", "rtsp://192.168.1.9/cam/realmonitor?channel=3&subtype=1"},
      {"rtsp://10.0.0.5/media/2/1", "rtsp://10.0.0.5/cam/realmonitor?channel=2&subtype=1"},
      {"rtsp://10.0.0.5/live/media/65538/65537", "rtsp://10.0.0.5/cam/realmonitor?channel=2&subtype=1"},
      {"rtsp://10.0.0.5/PSIA/Streaming/channels/102", "rtsp://10.0.0.5/cam/realmonitor?channel=1&subtype=2"},
      {"rtsp://10.0.0.5:554", "rtsp://10.0.0.5:554/cam/realmonitor?channel=1&subtype=0"},
      {"rtsp://10.0.0.5/cam/realmonitor?channel=4&subtype=0", "rtsp://10.0.0.5/cam/realmonitor?channel=4&subtype=0"},
      {"rtsp://10.0.0.5/cam/playback?channel=1&starttime=2015_07_03_10_00_00",
       "rtsp://10.0.0.5/cam/playback?channel=1&starttime=2015_07_03_10_00_00"},
      {"rtsp://10.0.0.5/cam/playback?token=abc", "rtsp://10.0.0.5/cam/playback?token=abc"},
      {"rtsp://10.0.0.5/stream/back", "rtsp://10.0.0.5/stream/back"},
      {"rtsp://10.0.0.5/media/x/1", "rtsp://10.0.0.5/media/x/1"},
      {"rtsp://10.0.0.5/media/2", "rtsp://10.0.0.5/media/2"},
  };
  for (const auto& c : cases) {
    char out[256];
    EXPECT_EQ(out, filter.filter(nullptr, c.url, out, sizeof out)) << c.url;
    EXPECT_STREQ(c.out, out) << c.url;
  }
  EXPECT_EQ(1, cap.count("unknown req url, rtsp://10.0.0.5/stream/back\n"));
  EXPECT_EQ(1, cap.count("req_url=rtsp://10.0.0.5/media/2.\n"));

  // Output is bounded by its capacity.
  char small[20];
  EXPECT_EQ(small, filter.filter(nullptr, "rtsp://10.0.0.5/media/2/1", small, sizeof small));
  EXPECT_STREQ("rtsp://10.0.0.5/cam", small);
  EXPECT_EQ(nullptr, filter.filter(nullptr, nullptr, small, sizeof small));
  EXPECT_EQ(1, cap.count("pre filter failed"));
}

TEST(RtspUrlFilter, MapEntriesMayBeAddedWhileFiltering) {
  LogCapture cap;
  CUrlFilter filter;
  std::thread writer([&] {
    for (int i = 0; i < 500; ++i) filter.addUrlMap(("/p" + std::to_string(i)).c_str(), i % 16, 0);
  });
  char out[128];
  for (int i = 0; i < 500; ++i) ASSERT_NE(nullptr, filter.filter(nullptr, "rtsp://10.0.0.5/p7", out, sizeof out));
  writer.join();
  filter.filter(nullptr, "rtsp://10.0.0.5/p7", out, sizeof out);
  EXPECT_STREQ("rtsp://10.0.0.5/cam/realmonitor?channel=7&subtype=0", out);
}

TEST(RtspLogText, CredentialsAreMasked) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"DESCRIBE rtsp://h/ RTSP/1.0\r\nAuthorization: Basic YWRtaW46c2VjcmV0\r\nCSeq: 2\r\n",
       "DESCRIBE rtsp://h/ RTSP/1.0\r\nAuthorization: ***\r\nCSeq: 2\r\n"},
      {"proxy-authorization:Digest username=\"a\", response=\"b\"\r\n", "proxy-authorization:***\r\n"},
      {"cam/realmonitor?channel=1&authbasic=YWRt&subtype=0", "cam/realmonitor?channel=1&authbasic=***&subtype=0"},
      {"rtsp://admin:secret@10.0.0.5:554/cam rtsp://10.0.0.6/x", "rtsp://admin:***@10.0.0.5:554/cam rtsp://10.0.0.6/x"},
      {"rtsp://user@10.0.0.5/", "rtsp://user@10.0.0.5/"},
      {"no secrets", "no secrets"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.out, redactSecrets(c.in)) << c.in;
  EXPECT_EQ("(null)", redactSecrets(nullptr));
}
