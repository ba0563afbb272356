// Where the alarm tones go: the sound card when the station has one, else nowhere (the
// tone's time still passes, so the alarm keeps its rhythm).
#pragma once

class VkToneSink {
public:
    virtual ~VkToneSink() = default;
    // Sounds hz for ms milliseconds; returns when the tone has ended.
    virtual void PlayTone(int hz, int ms) = 0;
};

// A sine tone on the default ALSA output; without one, waits the tone's time on the device
// clock.
class VkAlsaToneSink : public VkToneSink {
public:
    void PlayTone(int hz, int ms) override;
};

// Sounds nothing and takes no time.
class VkNullToneSink : public VkToneSink {
public:
    void PlayTone(int, int) override {}
};
