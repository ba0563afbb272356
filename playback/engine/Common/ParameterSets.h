// The parameter sets of an H.264 or H.265 stream, kept for the key frames that come without them.
#ifndef VIDREL_PARAMETERSETS_H
#define VIDREL_PARAMETERSETS_H

#include <cstdint>
#include <vector>

namespace Vidrel {

// A stream may carry its parameter sets (H.264 SPS and PPS, H.265 VPS, SPS and PPS) only once, in
// front of its first picture. A decoder that starts at a later key frame (after a seek, a reset
// of the source, a decoder made anew) then has none and decodes nothing. This keeps the sets the
// key frames carry and puts them in front of a key frame that lacks them. Used by one thread.
class CParameterSets
{
public:
    // A key frame in start-code form (other bodies are left as they are): the sets it carries
    // replace the kept ones of their kinds; a kept kind it lacks is put in front of its first
    // picture unit (behind an access unit delimiter), and body and length then point at the
    // frame so completed, which stays valid until the next call.
    void OnKeyFrame(int encodeType, const uint8_t** body, uint32_t* length);

private:
    struct Unit
    {
        int kind;
        std::vector<uint8_t> bytes; // the unit without its start code
    };
    int m_codec = 0; // 1 H.264, 2 H.265: the codec of the kept sets
    std::vector<Unit> m_kept;
    std::vector<uint8_t> m_completed;
};

} // namespace Vidrel

#endif
