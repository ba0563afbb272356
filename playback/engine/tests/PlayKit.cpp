#include "PlayKit.h"

#include "PlayMethod/PlayClock.h"

#include <chrono>
#include <cstring>
#include <thread>

namespace PlayKit {

namespace {

std::atomic<uint32_t> g_now{0};

uint32_t virtualNow() { return g_now.load(); }

void realYield(uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

} // namespace

VirtualClock::VirtualClock(uint32_t startMs)
{
    g_now = startMs;
    setPlayClock(&virtualNow, &realYield);
}

VirtualClock::~VirtualClock() { setPlayClock(nullptr, nullptr); }

void VirtualClock::set(uint32_t ms) { g_now = ms; }

void VirtualClock::advance(uint32_t ms) { g_now += ms; }

uint32_t VirtualClock::now() const { return g_now.load(); }

int ManualTimer::StartThreads()
{
    if (m_nThreadCount > 0)
        return 1;
    ++starts;
    m_nThreadCount = m_threads;
    return 1;
}

int ManualTimer::StopThreads()
{
    if (m_nThreadCount <= 0)
        return -1;
    ++stops;
    m_nThreadCount = 0;
    return 1;
}

void stampPicture(DecodedPicture* picture, uint32_t seq)
{
    if (picture && picture->planes[0])
        std::memcpy(picture->planes[0], &seq, 4);
}

uint32_t pictureStamp(const DecodedPicture* picture)
{
    uint32_t seq = 0xFFFFFFFFu;
    if (picture && picture->planes[0])
        std::memcpy(&seq, picture->planes[0], 4);
    return seq;
}

bool eventually(const std::function<bool()>& condition)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return condition();
}

// ---------------------------------------------------------------------------------------------

int RecordingPlayMethod::OnPlayVideo(DecodedPicture* picture, SourceFrameInfo* info, int throwFlag)
{
    std::lock_guard<std::mutex> g(m_lock);
    if (!picture)
        m_events.push_back({'N', info ? int32_t(info->frameSeq) : -1, throwFlag});
    else
        m_events.push_back({throwFlag ? 'T' : 'V', int32_t(pictureStamp(picture)), throwFlag});
    return 1;
}

int RecordingPlayMethod::OnRefreshVideo(DecodedPicture* picture, SourceFrameInfo*, int noCallback)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_events.push_back({'R', int32_t(pictureStamp(picture)), noCallback});
    return 1;
}

int RecordingPlayMethod::OnPlayAudio(DecodedAudio*, SourceFrameInfo* info, int dropFlag)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_events.push_back({dropFlag ? 'D' : 'A', info ? int32_t(info->frameSeq) : -1, dropFlag});
    return 1;
}

int RecordingPlayMethod::OnPlayEnd(int backward)
{
    std::lock_guard<std::mutex> g(m_lock);
    m_events.push_back({'E', -1, backward});
    return 1;
}

std::vector<Event> RecordingPlayMethod::take()
{
    std::lock_guard<std::mutex> g(m_lock);
    std::vector<Event> out;
    out.swap(m_events);
    return out;
}

std::string RecordingPlayMethod::kinds()
{
    std::lock_guard<std::mutex> g(m_lock);
    std::string s;
    for (const Event& e : m_events)
        s += e.kind;
    return s;
}

} // namespace PlayKit
