// Shared fixture: a fake platform per test and the station account in a 0600 settings file.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <cpprest/asyncrt_utils.h>
#include <cpprest/json.h>
#include <quillet/VkMgr.h>

#include "fake_platform_client.h"

namespace qt {

using web::json::value;

inline std::u16string u16(const std::string& s) { return utility::conversions::utf8_to_utf16(s); }
inline std::string u8(const std::u16string& s) { return utility::conversions::utf16_to_utf8(s); }

// Copies text into a fixed field and zeroes the rest. The text must be shorter than N so that a
// terminator remains: 31 characters fit char16_t[32], 32 do not. ASSERT_LT only leaves put(), so
// after a failure the test goes on with the field unchanged.
template <std::size_t N>
void put(char16_t (&field)[N], const std::u16string& text) {
    ASSERT_LT(text.size(), N);
    std::fill(std::begin(field), std::end(field), u'\0');
    text.copy(field, text.size());
}

inline value parse(const std::string& text) { return value::parse(text); }

// {"Result":true,"ResultInfo":{"ErrorCode":code, ...extra}}
inline value envelope(const std::string& code, const std::string& extraMembers = "") {
    // The code is sent as a JSON string, and extraMembers is raw member text without a leading
    // comma: envelope("0", R"("Time":5)") gives ResultInfo {"ErrorCode":"0","Time":5}.
    return parse(R"({"Result":true,"ResultInfo":{"ErrorCode":")" + code + "\"" +
                 (extraMembers.empty() ? "" : "," + extraMembers) + "}}");
}

// One scripted answer: {"json": reply}
inline value answer(const value& reply) {
    value a = value::object(true);
    a["json"] = reply;
    return a;
}
inline value answers(std::vector<value> list) { return value::array(std::move(list)); }

inline std::vector<std::string> keys(const value& object) {
    std::vector<std::string> out;
    for (const auto& member : object.as_object()) out.push_back(member.first);
    return out;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Repeatable bytes from a linear congruential generator: the same n and seed give the same string.
// Bits 16 to 23 are used because the lowest bits of such a generator repeat after very few steps.
inline std::string patternBytes(std::size_t n, unsigned seed = 7) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The account file must exist with its mode set and QUILLET_CONFIG must name it before
        // login() runs. The last argument of setenv replaces the path left by the previous test.
        configPath_ = fake.dir() + "/Quillet.conf";
        writeFile(configPath_, "[StationAccount]\nUserName=system\nPassword=123456\n");
        chmod(configPath_.c_str(), 0600);
        setenv("QUILLET_CONFIG", configPath_.c_str(), 1);
    }

    std::u16string login() {
        VkloginInfo info{};
        put(info.URL, url);
        put(info.ClientID, u"8080");
        char16_t token[16] = {};
        // EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(VkMgrlogin(info, token, 16), 0);
        return token;
    }

    // The one logged request whose path ends with `suffix`.
    value only(const std::string& suffix) {
        auto found = fake.requests(suffix);
        EXPECT_EQ(found.size(), 1u) << suffix;
        // An empty list still returns a value, as front() would be undefined there; reading a
        // member of the empty object then throws.
        return found.empty() ? value::object() : found.front();
    }

    // Must stay above url, whose initializer calls it.
    testkit::FakePlatform fake;
    std::u16string url = fake.url16();
    std::string configPath_;
};

}  // namespace qt
