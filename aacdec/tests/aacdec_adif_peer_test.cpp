// The ADIF streams the tests build, read by an independent decoder library
// (FAAD2, test only): it must find the same rate and channels and decode
// the same audio as ours.
#include "aac_test_util.h"

#include <gtest/gtest.h>

#include <neaacdec.h>

using namespace aactest;

namespace {

struct PeerResult {
    unsigned long rate = 0;
    unsigned char channels = 0;
    std::vector<int16_t> pcm;
};

PeerResult peerDecode(const Bytes& s) {
    PeerResult r;
    NeAACDecHandle h = NeAACDecOpen();
    NeAACDecConfigurationPtr cfg = NeAACDecGetCurrentConfiguration(h);
    cfg->outputFormat = FAAD_FMT_16BIT;
    cfg->dontUpSampleImplicitSBR = 1;
    NeAACDecSetConfiguration(h, cfg);
    Bytes buf = s;
    long pos = NeAACDecInit(h, buf.data(), static_cast<unsigned long>(buf.size()), &r.rate, &r.channels);
    while (pos >= 0 && static_cast<size_t>(pos) < buf.size()) {
        NeAACDecFrameInfo fi;
        auto* out = static_cast<int16_t*>(
            NeAACDecDecode(h, &fi, buf.data() + pos, static_cast<unsigned long>(buf.size() - pos)));
        if (fi.error || fi.bytesconsumed == 0) break;
        pos += static_cast<long>(fi.bytesconsumed);
        if (out) r.pcm.insert(r.pcm.end(), out, out + fi.samples);
    }
    NeAACDecClose(h);
    return r;
}

}  // namespace

TEST(AacDecAdifPeer, OutsideDecoderAgrees) {
    for (const auto& c : kAdifCases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " ch");
        auto frames = splitAdts(readFile(makeAdts(c.rate, c.channels, c.bitRate)));
        frames.pop_back();
        const Bytes adif = adifFromAdts(joinFrames(frames), c.copyrightId, c.assocElement);
        PeerResult peer = peerDecode(adif);
        EXPECT_EQ(peer.rate, static_cast<unsigned long>(c.rate));
        if (c.channels == 1 && peer.channels == 2) {
            // This peer widens mono to two equal channels (room for parametric stereo).
            std::vector<int16_t> left;
            for (size_t i = 0; i + 1 < peer.pcm.size(); i += 2) {
                ASSERT_EQ(peer.pcm[i], peer.pcm[i + 1]);
                left.push_back(peer.pcm[i]);
            }
            peer.pcm = left;
            peer.channels = 1;
        }
        EXPECT_EQ(peer.channels, c.channels);

        Decoder d;
        d.feed(adif);
        ASSERT_FALSE(d.pcm().empty());
        // The peer leaves out the first frame (decoder delay): line the two up.
        ASSERT_GE(d.pcm().size(), peer.pcm.size());
        const size_t offset = d.pcm().size() - peer.pcm.size();
        const std::vector<int16_t> ours(d.pcm().begin() + offset, d.pcm().end());
        EXPECT_LE(offset, static_cast<size_t>(1024 * c.channels));
        const double snr = snrDb(peer.pcm, ours);
        EXPECT_GT(snr, 50.0);  // measured 64 to 81 dB; the peer rounds differently
        RecordProperty("snr_db_" + std::to_string(c.rate), std::to_string(snr));
        RecordProperty("offset_" + std::to_string(c.rate), std::to_string(offset));
    }
}
