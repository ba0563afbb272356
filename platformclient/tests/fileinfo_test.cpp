// Media-file reports, updates and withdrawals, and a picture's thumbnail.
#include "support.h"

#include <set>

using namespace qt;

namespace {

// The fake drops sessions on reset, so these tests log in after it.
class FileInfoOps : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        token = login();
    }
    size_t platformRequests() { return fake.log().size() - 1; }  // less the login

    // Builds a complete record in which media type and thumbnail path are left to the test, since
    // these two decide whether a picture follows the report. "null" is ordinary text here and is
    // expected to be sent as such.
    VkFileInfo record(const std::u16string& mediaType, const std::u16string& thumbnail) {
        VkFileInfo f{};
        put(f.FileName, u"pic.jpg");
        put(f.FilePath, u"/data/20261217/pic.jpg");
        put(f.MediaType, mediaType);
        f.FileProperty = 1;
        f.FileSize = 1234.0;
        put(f.FileTime, u"2026-12-17 08:00:00");
        put(f.StartTime, u"2026-12-17 08:00:00");
        put(f.EndTime, u"2026-12-17 08:05:00");
        put(f.UserID, u"u1");
        put(f.PoliceID, u"p1");
        put(f.PoliceName, u"警员");
        put(f.Department, u"d1");
        put(f.DeviceCode, u"DEV0001");
        put(f.CaseID, u"null");
        put(f.CaseName, u"null");
        put(f.CaseAddress, u"null");
        put(f.CaseInfo, u"null");
        put(f.InformationID, u"null");
        put(f.InformationName, u"null");
        put(f.OperReason, u"null");
        f.TempField1 = 3;
        put(f.TempField2, u"t2");
        put(f.TempField3, u"t3");
        put(f.TempField4, u"t4");
        put(f.TempField5, u"t5");
        put(f.Longitude, u"114.05");
        put(f.Latitude, u"22.54");
        put(f.ThumbnailFileName, u"ScaledImage.jpg");
        f.ThumbnailFileSize = 3000;
        put(f.ThumbnailPath, thumbnail);
        put(f.OldPath, u"null");
        return f;
    }

    // Creates the picture on disk and returns its path; a test that skips this call and gives
    // "null" has no thumbnail to send.
    std::u16string thumbnailFile() {
        std::string path = fake.dir() + "/ScaledImage.jpg";
        writeFile(path, thumbBytes);
        return u16(path);
    }

    std::u16string token;
    std::string thumbBytes = patternBytes(3000, 11);
};

TEST_F(FileInfoOps, VideoReportIsOneArrayOfTheMediaFileObject) {
    VkFileInfo f = record(u"Video", u"null");
    // The largest unsigned 16-bit value: passing through a signed 16-bit type would turn it into
    // -1.
    f.TempField1 = 65535;
    ASSERT_EQ(VkMgrUploadFileinfo(url.c_str(), token.c_str(), f), 0);
    ASSERT_EQ(platformRequests(), 1u);
    value r = only("/MediaFiles");
    EXPECT_EQ(r.at("method").as_string(), "POST");
    EXPECT_EQ(r.at("query_raw").as_string(), "TokenID=" + u8(token));
    value body = r.at("json");
    ASSERT_TRUE(body.is_array());
    ASSERT_EQ(body.size(), 1u);
    value o = body.at(0);
    // The list is compared as a whole, so an extra member fails as surely as a lacking one.
    EXPECT_EQ(keys(o), (std::vector<std::string>{
                           "FileName", "FilePath", "MediaType", "FileProperty", "FileSize", "FileTime", "StartTime",
                           "EndTime", "UserID", "PoliceID", "PoliceName", "Department", "DeviceCode", "CaseID",
                           "CaseName", "CaseAddress", "CaseInfo", "InformationID", "InformationName", "OperReason",
                           "TempField1", "TempField2", "TempField3", "TempField4", "TempField5", "GPSInfo",
                           "ThumbnailFileName", "ThumbnailFileSize", "ThumbnailPath", "OldPath"}));
    // FileProperty is 1 here, with the bit of value 2 clear, which gives "Undelete" as the second
    // entry.
    EXPECT_EQ(o.at("FileProperty").serialize(), R"(["Upload","Undelete"])");
    EXPECT_EQ(o.at("FileSize").as_double(), 1234.0);
    EXPECT_EQ(o.at("TempField1").as_integer(), 65535);
    EXPECT_EQ(o.at("PoliceName").as_string(), "警员");
    // The two flat coordinate fields of the record travel as one nested object.
    EXPECT_EQ(o.at("GPSInfo").serialize(), R"({"Longitude":"114.05","Latitude":"22.54"})");
    EXPECT_EQ(o.at("ThumbnailFileSize").as_double(), 3000.0);
}

// Only the bit of value 2 counts: 3 is 1 + 2 and 6 is 4 + 2, so both mean deleted, while 1 and 4
// leave it clear.
TEST_F(FileInfoOps, PropertyBitTwoMarksTheFileDeleted) {
    struct Case {
        int32_t bits;
        const char* second;
    } cases[] = {{0, "Undelete"}, {1, "Undelete"}, {2, "Delete"}, {3, "Delete"}, {4, "Undelete"}, {6, "Delete"}};
    for (auto& c : cases) {
        VkFileInfo f = record(u"Video", u"null");
        f.FileProperty = c.bits;
        ASSERT_EQ(VkMgrUpdateFileinfo(url.c_str(), token.c_str(), f), 0);
        value last = fake.requests("/UpdateMediaFiles").back();
        EXPECT_EQ(last.at("json").at(0).at("FileProperty").at(1).as_string(), c.second) << c.bits;
    }
}

TEST_F(FileInfoOps, PictureReportUploadsItsThumbnail) {
    VkFileInfo f = record(u"Image", thumbnailFile());
    ASSERT_EQ(VkMgrUploadFileinfo(url.c_str(), token.c_str(), f), 0);
    ASSERT_EQ(platformRequests(), 2u);
    value img = only("/UploadImage");
    // The report must reach the platform before the picture does.
    EXPECT_GT(img.at("seq").as_integer(), only("/MediaFiles").at("seq").as_integer());
    EXPECT_EQ(img.at("method").as_string(), "POST");
    // ChnID is the record's TempField1, set to 3 by record().
    EXPECT_EQ(img.at("query_raw").as_string(), "TokenID=" + u8(token) + "&ChnID=3");
    // The header names the media file, not the thumbnail's own "ScaledImage.jpg".
    EXPECT_EQ(img.at("headers").at("content-disposition").as_string(),
              R"(form-data;name="file";filename="pic.jpg")");
    EXPECT_EQ(img.at("headers").at("content-type").as_string(), "application/octet-stream");
    EXPECT_EQ(img.at("headers").at("content-length").as_string(), "3000");
    EXPECT_EQ(testkit::bodyBytes(img), thumbBytes);
}

TEST_F(FileInfoOps, ThumbnailOnlyForAnExistingPicture) {
    struct Case {
        const char* name;
        std::u16string mediaType;
        std::u16string thumbnail;
        // Requests expected for the call: 1 is the report alone, 2 the report and its thumbnail.
        size_t requests;
    };
    std::u16string real = thumbnailFile();
    std::string windowsStyle = fake.dir() + "/ScaledImage.jpg";
    // Every separator is turned round, so the file is found only if the library accepts
    // backslashes in the path.
    for (char& c : windowsStyle)
        if (c == '/') c = '\\';
    // The media type is matched with its case, so "image" brings no thumbnail; a file that is gone
    // is skipped without changing the result.
    Case cases[] = {
        {"video", u"Video", real, 1},
        {"no thumbnail", u"Image", u"null", 1},
        {"lower-case image", u"image", real, 1},
        {"missing file", u"Image", u16(fake.dir() + "/gone.jpg"), 1},
        {"backslash separators", u"Image", u16(windowsStyle), 2},
    };
    for (auto& c : cases) {
        // A difference is taken because the log holds the login and the earlier cases too.
        size_t before = fake.log().size();
        VkFileInfo f = record(c.mediaType, c.thumbnail);
        EXPECT_EQ(VkMgrUploadFileinfo(url.c_str(), token.c_str(), f), 0) << c.name;
        EXPECT_EQ(fake.log().size() - before, c.requests) << c.name;
    }
}

TEST_F(FileInfoOps, ThumbnailFollowsTheReportWhateverItsCode) {
    VkFileInfo f = record(u"Image", thumbnailFile());
    // A reply with code 7 still lets the thumbnail go out, and the 7 is returned.
    fake.script("MediaFiles", answers({answer(envelope("7"))}));
    EXPECT_EQ(VkMgrUploadFileinfo(url.c_str(), token.c_str(), f), 7);
    EXPECT_EQ(fake.requests("/UploadImage").size(), 1u);

    // Here Result is false although the code is "0": the call gives -1 and the upload count stays
    // at 1.
    fake.script("MediaFiles", answers({answer(parse(R"({"Result":false,"ResultInfo":{"ErrorCode":"0"}})"))}));
    EXPECT_EQ(VkMgrUploadFileinfo(url.c_str(), token.c_str(), f), -1);
    EXPECT_EQ(fake.requests("/UploadImage").size(), 1u);

    // A refused thumbnail does not change the report's result.
    fake.script("UploadImage", parse(R"([{"status":500}])"));
    EXPECT_EQ(VkMgrUploadFileinfo(url.c_str(), token.c_str(), f), 0);
    EXPECT_EQ(fake.requests("/UploadImage").size(), 2u);
}

TEST_F(FileInfoOps, FileNameCannotBendTheThumbnailHeader) {
    VkFileInfo f = record(u"Image", thumbnailFile());
    put(f.FileName, u"a\"b.jpg");
    ASSERT_EQ(VkMgrUploadFileinfo(url.c_str(), token.c_str(), f), 0);
    // The quote in the name must not end the quoted parameter early, so it arrives as %22.
    EXPECT_EQ(only("/UploadImage").at("headers").at("content-disposition").as_string(),
              R"(form-data;name="file";filename="a%22b.jpg")");

    // CR and LF would start a new header line in the thumbnail request; in the report they are
    // only JSON string content.
    put(f.FileName, u"x.jpg\r\nX-Injected: 1");
    ASSERT_EQ(VkMgrUploadFileinfo(url.c_str(), token.c_str(), f), 0);
    EXPECT_EQ(fake.requests("/UploadImage").size(), 1u);  // report sent, thumbnail held back
    EXPECT_EQ(fake.requests("/MediaFiles").size(), 2u);
}

TEST_F(FileInfoOps, UpdateSendsNoThumbnail) {
    // A picture with an existing thumbnail, which an upload would have sent, so a single request
    // shows that updates skip it.
    VkFileInfo f = record(u"Image", thumbnailFile());
    put(f.OldPath, u"/old/pic.jpg");
    ASSERT_EQ(VkMgrUpdateFileinfo(url.c_str(), token.c_str(), f), 0);
    ASSERT_EQ(platformRequests(), 1u);
    value r = only("/UpdateMediaFiles");
    EXPECT_EQ(r.at("method").as_string(), "POST");
    EXPECT_EQ(r.at("json").at(0).at("OldPath").as_string(), "/old/pic.jpg");
}

TEST_F(FileInfoOps, DeleteSendsSixMembersWithTheDeleteMethod) {
    VkFileInfo f = record(u"Video", u"null");
    f.TempField1 = 9;
    ASSERT_EQ(VkMgrDelFileinfo(url.c_str(), token.c_str(), f), 0);
    value r = only("/MediaFiles");
    EXPECT_EQ(r.at("method").as_string(), "DELETE");
    EXPECT_EQ(r.at("query_raw").as_string(), "TokenID=" + u8(token));
    // The raw text is compared, which fixes the order of the members and the exact form of the
    // numbers, not just their values.
    EXPECT_EQ(r.at("body_text").as_string(),
              R"([{"FileName":"pic.jpg","FilePath":"/data/20261217/pic.jpg","MediaType":"Video","PoliceID":"p1",)"
              R"("TempField1":9,"OldPath":"null"}])");
}

// Records to one platform go over a kept connection instead of a fresh one each; one that the
// platform dropped after its answer is replaced, and the record sent next arrives once and whole.
TEST_F(FileInfoOps, RecordsShareAConnectionAndADroppedOneIsReplaced) {
    const VkFileInfo video = record(u"Video", u"null");
    constexpr int kRecords = 20;
    for (int i = 0; i < kRecords; ++i) ASSERT_EQ(VkMgrUploadFileinfo(url.c_str(), token.c_str(), video), 0);
    std::set<int> ports;
    // Connections are told apart by the client's port as the fake sees it.
    for (const value& r : fake.requests("/MediaFiles")) ports.insert(r.at("peer_port").as_integer());
    // An answer's end and its connection's return to the kept client race, so now and then a
    // call opens another connection; one per record is what keeping them avoids.
    EXPECT_LT(ports.size(), size_t(kRecords / 2));

    for (int drop = 1; drop <= 3; ++drop) {
        // The fake answers this report and then closes, so the update that follows finds its kept
        // connection gone.
        fake.script("MediaFiles", parse(R"([{"close":true}])"));
        ASSERT_EQ(VkMgrUploadFileinfo(url.c_str(), token.c_str(), video), 0) << drop;
        ASSERT_EQ(VkMgrUpdateFileinfo(url.c_str(), token.c_str(), video), 0) << drop;
        const auto reports = fake.requests("/MediaFiles"), updates = fake.requests("/UpdateMediaFiles");
        // Exact counts catch a record sent twice: after the first round there are 21 reports and 1
        // update.
        ASSERT_EQ(reports.size(), size_t(kRecords + drop));
        ASSERT_EQ(updates.size(), size_t(drop));
        // Equal JSON shows that the update arrived whole over the new connection, since both calls
        // send the same record.
        EXPECT_EQ(updates.back().at("json"), reports.back().at("json")) << drop;
        EXPECT_NE(updates.back().at("peer_port").as_integer(), reports.back().at("peer_port").as_integer()) << drop;
    }
}

TEST_F(FileInfoOps, FieldWithoutTerminatorIsReadToItsEnd) {
    VkFileInfo f = record(u"Video", u"null");
    // Reading on past the array would run into whatever field follows it; exactly eight units must
    // come out.
    std::fill(std::begin(f.MediaType), std::end(f.MediaType), u'V');  // 8 units, no terminator
    ASSERT_EQ(VkMgrDelFileinfo(url.c_str(), token.c_str(), f), 0);
    EXPECT_EQ(only("/MediaFiles").at("json").at(0).at("MediaType").as_string(), "VVVVVVVV");
}

}  // namespace
