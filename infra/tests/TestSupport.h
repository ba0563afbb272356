// Helpers the infra test programs share.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>

#include "Infra/Log.h"

// Log lines printed while it lives, at every level; the level found is put back afterwards.
class LogCapture
{
public:
    LogCapture() : m_level(Orvex::Infra::getLogLevel())
    {
        Orvex::Infra::setLogLevel(6);
        {
            std::lock_guard<std::mutex> g(lock());
            text().clear();
        }
        Orvex::Infra::attachPrint(Orvex::Infra::PrintProc(&LogCapture::onLine));
    }
    ~LogCapture()
    {
        Orvex::Infra::detachPrint(Orvex::Infra::PrintProc(&LogCapture::onLine));
        Orvex::Infra::setLogLevel(m_level);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string all()
    {
        std::lock_guard<std::mutex> g(lock());
        return text();
    }
    bool has(const std::string& s) { return count(s) > 0; }
    size_t count(const std::string& s)
    {
        std::lock_guard<std::mutex> g(lock());
        size_t n = 0;
        for (size_t p = text().find(s); p != std::string::npos; p = text().find(s, p + 1))
            ++n;
        return n;
    }

private:
    static std::mutex& lock()
    {
        static std::mutex m;
        return m;
    }
    static std::string& text()
    {
        static std::string t;
        return t;
    }
    static void onLine(const char* line)
    {
        std::lock_guard<std::mutex> g(lock());
        text() += line;
    }

    int m_level;
};

// Waits for a condition that another thread makes true; the bound only keeps a broken build from hanging.
template <class F>
bool eventually(F condition)
{
    for (int i = 0; i < 5000; ++i) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}
