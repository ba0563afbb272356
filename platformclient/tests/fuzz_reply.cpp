// Platform replies are outside bytes: decoding, the envelope and the user-list filling must
// fail cleanly on anything.
#include <cstdint>
#include <string>

#include "frame.h"
#include "text.h"
#include "users.h"

// Runs each input through decoding, the envelope code, then the token copy and user filling from
// ResultInfo. Exceptions are swallowed as an ordinary refusal, so only a crash or a sanitizer
// report counts as a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        web::json::value reply = quillet::decodeReply(bytes);
        int code = quillet::envelopeCode(reply);
        (void)code;
        const auto& info = reply.at("ResultInfo");
        char16_t token[16];
        if (info.has_field("TokenID")) quillet::copyOut(token, 16, quillet::textMember(info, "TokenID"), "token");
        if (info.has_field("Info") && info.at("Info").is_array()) {
            static VkUserInfo users[4];
            const auto& list = info.at("Info").as_array();
            // The input decides the list's length, so the loop also stops at the array's four
            // entries.
            for (std::size_t i = 0; i < list.size() && i < 4; ++i) quillet::fillUser(list.at(i), users[i], true);
        }
    } catch (...) {
    }
    return 0;
}
