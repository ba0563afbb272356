// The version file and upgrade package downloads.
#include "support.h"

#include <filesystem>

using namespace qt;
namespace fs = std::filesystem;

namespace {

// Serves files from the fake platform and downloads them into a folder below the fake's own
// directory, with one fixed token.
class Download : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        folder = fake.dir() + "/pkg";
        fs::create_directories(folder);
    }

    void publish(const std::string& name, const std::string& bytes) {
        value files = value::object();
        // Base64 carries arbitrary bytes through the JSON text in which the fake is given its
        // files.
        files[name] = value::string(utility::conversions::to_base64(std::vector<unsigned char>(bytes.begin(), bytes.end())));
        value data = value::object();
        data["files"] = files;
        fake.set(data);
    }

    int download(const std::u16string& name, unsigned expected) {
        return VkMgrDownloadFile(url.c_str(), u"tk", name.c_str(), u16(folder).c_str(), expected);
    }

    std::string temp() const { return folder + "/upgradefile.tmp"; }
    std::string folder;
};

TEST_F(Download, VersionFileFillsTheBufferUnchanged) {
    // Against a buffer of 4096 bytes: 300 leaves a zero tail, 4096 fills it to the last byte with
    // no room for a terminator, 5000 does not fit and fails, and an empty file succeeds.
    struct Case {
        std::size_t size;
        int expected;
    } cases[] = {{300, 0}, {4096, 0}, {5000, -1}, {0, 0}};
    for (auto& c : cases) {
        std::string file = patternBytes(c.size, 3);
        // With no zero bytes in the file, a zero found in the buffer cannot have come from it.
        for (auto& ch : file)
            if (ch == '\0') ch = '0';
        publish("VkVersion.xml", file);
        std::vector<unsigned char> buffer(4096, 0);
        EXPECT_EQ(VkMgrGetVersionInfo(url.c_str(), u"tk", buffer.data(), 4096), c.expected) << c.size;
        if (c.expected == 0) {
            EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(c.size)), file) << c.size;
            EXPECT_TRUE(std::all_of(buffer.begin() + static_cast<long>(c.size), buffer.end(),
                                    [](unsigned char b) { return b == 0; }))
                << c.size;
        }
    }
    value r = fake.requests("/qel/VkVersion.xml").front();
    EXPECT_EQ(r.at("method").as_string(), "GET");
    EXPECT_EQ(r.at("target").as_string(), "/qel/VkVersion.xml");  // the token is not sent
}

TEST_F(Download, MissingVersionFileLeavesTheBuffer) {
    // The 0xAA fill shows any write, even one of zeros.
    std::vector<unsigned char> buffer(64, 0xAA);
    EXPECT_EQ(VkMgrGetVersionInfo(url.c_str(), u"tk", buffer.data(), 64), -1);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](unsigned char b) { return b == 0xAA; }));
}

TEST_F(Download, PackageOfTheExpectedSizeTakesItsName) {
    std::string bytes = patternBytes(1000, 5);
    publish("station/V2.bin", bytes);
    // The stale bytes must vanish: appending to them would break both the size and the comparison
    // below.
    writeFile(temp(), "left over from an earlier attempt");
    ASSERT_EQ(download(u"station/V2.bin", 1000), 0);
    EXPECT_TRUE(readFile(folder + "/V2.bin") == bytes);
    EXPECT_FALSE(fs::exists(temp()));
    EXPECT_EQ(only("/V2.bin").at("target").as_string(), "/qel/station/V2.bin");
}

// One byte short is enough to refuse: 999 against 1000. Neither the final nor the temporary name
// may remain.
TEST_F(Download, WrongSizeOrErrorPageIsNoPackage) {
    publish("V2.bin", patternBytes(999, 5));
    EXPECT_EQ(download(u"V2.bin", 1000), -1);
    EXPECT_FALSE(fs::exists(folder + "/V2.bin"));
    EXPECT_FALSE(fs::exists(temp()));

    // An error page that happens to have the expected size.
    std::string page(1000, 'e');
    value script = value::array(1);
    script[0] = value::object();
    script[0]["status"] = value::number(404);
    script[0]["raw"] = value::string(page);
    fake.script("qel/V3.bin", script);
    writeFile(temp(), "stale");
    EXPECT_EQ(download(u"V3.bin", 1000), -1);
    EXPECT_FALSE(fs::exists(folder + "/V3.bin"));
    EXPECT_FALSE(fs::exists(temp()));
}

// The request target keeps the name as given, while the local file takes just the part after the
// last slash or backslash, so "../x/pkg.bin" is stored as "pkg.bin".
TEST_F(Download, PackageStaysInsideItsFolder) {
    std::string bytes = patternBytes(100, 9);
    publish("../x/pkg.bin", bytes);
    ASSERT_EQ(download(u"../x/pkg.bin", 100), 0);
    EXPECT_TRUE(readFile(folder + "/pkg.bin") == bytes);
    EXPECT_EQ(only("/pkg.bin").at("target").as_string(), "/qel/../x/pkg.bin");

    publish("..\\evil.bin", bytes);
    ASSERT_EQ(download(u"..\\evil.bin", 100), 0);
    EXPECT_TRUE(fs::exists(folder + "/evil.bin"));

    std::size_t before = fake.log().size();
    // Names whose last part is empty, a dot or two dots, or that contain CR and LF, must fail
    // before a request is sent; the unchanged log length proves it.
    for (const char16_t* bad : {u"..", u"dir/", u"a/..", u".", u"", u"pkg\r\n.bin"})
        EXPECT_EQ(download(bad, 100), -1) << u8(bad);
    EXPECT_EQ(fake.log().size(), before);
}

TEST_F(Download, ExistingPackageIsNotReplaced) {
    std::string bytes = patternBytes(100, 9);
    publish("V2.bin", bytes);
    writeFile(folder + "/V2.bin", "installed");
    EXPECT_EQ(download(u"V2.bin", 100), -1);
    EXPECT_EQ(readFile(folder + "/V2.bin"), "installed");
    EXPECT_TRUE(readFile(temp()) == bytes);  // kept under the temporary name
}

TEST_F(Download, UnwritableFolderSendsNothing) {
    // Set after the fixture created its own folder, so this one does not exist and the temporary
    // file has nowhere to go.
    folder = fake.dir() + "/no/such/folder";
    EXPECT_EQ(download(u"V2.bin", 100), -1);
    EXPECT_EQ(fake.log().size(), 0u);
}

}  // namespace
