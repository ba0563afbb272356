/*
 * Plays a sine tone on the default ALSA output and returns when it has ended. If the output cannot
 * be opened or set up, the same time is slept on the device clock instead.
 */
#include "VkToneSink.h"

#include "VkDevClock.h"

#include <alsa/asoundlib.h>

#include <cmath>
#include <vector>

void VkAlsaToneSink::PlayTone(int hz, int ms)
{
    constexpr unsigned kRate = 48000;
    snd_pcm_t *pcm = nullptr;
    // Opened without blocking: a busy or absent device must not hold the watch thread.
    if (ms <= 0 || snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0) {
        DevClock()->SleepMs(ms > 0 ? ms : 0);
        return;
    }
    // Blocking again, so that writes wait for room and the final drain waits until the tone is
    // heard out.
    snd_pcm_nonblock(pcm, 0);
    if (snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 1, kRate, 1, 100000) < 0) {
        snd_pcm_close(pcm);
        DevClock()->SleepMs(ms);
        return;
    }
    // 500 ms gives 48000 * 500 / 1000 = 24000 samples.
    std::vector<int16_t> samples(size_t(kRate) * size_t(ms) / 1000);
    const double step = 2.0 * M_PI * hz / kRate;
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(8000 * std::sin(step * double(i)));
    size_t done = 0;
    while (done < samples.size()) {
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, samples.data() + done, samples.size() - done);
        // After an underrun or suspend, recovery returns 0 and the loop writes again from the same
        // sample.
        if (n < 0)
            n = snd_pcm_recover(pcm, int(n), 1);
        if (n < 0)
            break;
        done += size_t(n);
    }
    snd_pcm_drain(pcm);
    snd_pcm_close(pcm);
}
