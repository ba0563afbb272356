// A test build of the playback library with the media doubles installed in place of the media
// part, and what its tests may ask of them. Tests link it instead of libvidrel.so.
#ifndef VIDREL_TESTS_DOUBLESHOOK_H
#define VIDREL_TESTS_DOUBLESHOOK_H

#include "MediaDoubles.h"

namespace PlayKit {

// The doubles a port's graph was made with.
struct PortDoubles
{
    FakeVideoDecode* videoDecode;
    FakeAudioDecode* audioDecode;
    FakeVideoRender* videoRender;
    FakeAudioRender* audioRender;
    FakeRecorder* recorder;
    FakeAlgorithms* algorithms;
    FakeAlgorithms* secondAlgorithms; // null until the fisheye's second window was made
    FakePreRecord* preRecord;         // null without a ring
};

} // namespace PlayKit

extern "C" {
// The factory installed at load.
PlayKit::FakeMedia* VidrelDoubles_Media();
// 1 with the doubles of the port's graph (valid until the port is closed); 0 without a graph.
int VidrelDoubles_Port(int port, PlayKit::PortDoubles* doubles);
}

#endif
