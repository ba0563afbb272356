/*
 * Lets tests observe a playback run from outside, through the log file, ffprobe and ffmpeg
 * processes, and callbacks that append to recorders. A LogTail notes the log's size when it is
 * built and rereads the file on each query, so only later text counts. The callbacks cast their
 * user value back to a recorder, whose mutex guards the vectors while the library's threads add to
 * them and the test reads. The recordings at the end are built on first use in one shared folder.
 */
#include "ApiKit.h"
#include "Utils/Md5.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <unistd.h>

namespace ApiKit {

namespace {

// Only the first "%p" is replaced by the process id: in process 42, "q%p.log" becomes "q42.log".
std::string logPath()
{
    const char* setting = std::getenv("QZLOG_FILE");
    std::string path = setting ? setting : "";
    const size_t at = path.find("%p");
    if (at != std::string::npos)
        path.replace(at, 2, std::to_string(::getpid()));
    return path;
}

// A file that cannot be opened reads as an empty string, so a LogTail made before the log exists
// starts at offset 0.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Calls& calls(void* user) { return *static_cast<Calls*>(user); }

// Each test process's log goes with it.
struct LogRemoval
{
    ~LogRemoval()
    {
        const std::string path = logPath();
        if (!path.empty())
            ::unlink(path.c_str());
    }
} g_logRemoval;

} // namespace

// m_path is declared before m_start and so is initialised first, which the read of the log's size
// depends on.
LogTail::LogTail() : m_path(logPath()), m_start(readAll(m_path).size()) {}

std::string LogTail::text() const
{
    const std::string all = readAll(m_path);
    // The size test also covers a log that has become shorter than m_start, where substr would
    // throw.
    return all.size() > m_start ? all.substr(m_start) : std::string();
}

size_t LogTail::count(const std::string& part) const
{
    const std::string t = text();
    size_t n = 0;
    // Stepping by the length of part counts matches that do not overlap: "aa" is found twice in
    // "aaaa". The part must not be empty, or the search would never advance.
    for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + part.size()))
        ++n;
    return n;
}

std::vector<std::string> LogTail::lines() const
{
    std::vector<std::string> out;
    std::istringstream in(text());
    std::string line;
    while (std::getline(in, line))
        out.push_back(line);
    return out;
}

std::string probeImage(const std::string& path, const std::string& fields)
{
    std::string out;
    // Error output is merged in, so a failed probe shows its reason in the result. The path stands
    // in single quotes and must not contain one.
    FILE* p = ::popen(("ffprobe -v error -select_streams v:0 -show_entries stream=" + fields +
                       " -of default=nw=1:nk=1 '" + path + "' 2>&1")
                          .c_str(),
                      "r");
    if (!p)
        return out;
    char buffer[256];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, p))
        out.append(buffer, n);
    ::pclose(p);
    for (char& c : out)
        if (c == '\n')
            c = ' ';
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::string commandOutput(const std::string& command)
{
    std::string text;
    if (FILE* p = ::popen(command.c_str(), "r"))
    {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
            text.append(buffer, n);
        ::pclose(p);
    }
    return text;
}

std::vector<std::string> ffmpegPictures(const std::string& path, const std::string& inputOptions)
{
    std::vector<std::string> sums;
    // Errors are discarded and the exit status is not looked at, so a failed run shows only as an
    // empty or short list.
    const std::string text = commandOutput("ffmpeg -v error " + inputOptions + " -i '" + path +
                                           "' -map 0:v:0 -sws_flags bilinear -pix_fmt yuv420p -f framemd5 - 2>/dev/null");
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line))
    {
        if (line.empty() || line[0] == '#')
            continue;
        // The checksum is the last comma-separated field of a framemd5 line; the lines skipped
        // above are its header.
        std::string sum = line.substr(line.rfind(',') + 1);
        sum.erase(0, sum.find_first_not_of(' '));
        sums.push_back(sum);
    }
    return sums;
}

std::string md5Hex(const unsigned char* data, size_t size)
{
    Orvex::Utils::CMd5 m;
    m.update(data, unsigned(size));
    char hex[33] = {};
    m.hex(hex);
    return std::string(hex, 32);
}

std::string span(const std::vector<std::string>& got, const std::vector<std::string>& reference)
{
    std::string text = got.empty() ? "" : got[0] + ": ";
    for (const std::string& s : got)
    {
        // The search goes on after a match, so the last equal picture wins: got {a} against
        // reference {a, b, a} gives "a: 2 ".
        int n = -1;
        for (size_t i = 0; i < reference.size(); ++i)
            if (reference[i] == s)
                n = int(i);
        text += std::to_string(n) + " ";
    }
    return text;
}

bool eventually(const std::function<bool()>& condition)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition())
    {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

void Calls::add(const std::string& event)
{
    // Both vectors grow under one lock, so m_threads[i] is the thread that delivered m_events[i].
    std::lock_guard<std::mutex> g(lock);
    m_events.push_back(event);
    m_threads.push_back(std::this_thread::get_id());
}

std::vector<std::string> Calls::events() const
{
    std::lock_guard<std::mutex> g(lock);
    return m_events;
}

size_t Calls::count(const std::string& prefix) const
{
    std::lock_guard<std::mutex> g(lock);
    size_t n = 0;
    // This is a plain prefix match: "ref 5" also counts "ref 50", and "ref" counts "refex" events
    // too.
    for (const std::string& e : m_events)
        n += e.compare(0, prefix.size(), prefix) == 0;
    return n;
}

std::vector<std::thread::id> Calls::threads() const
{
    std::lock_guard<std::mutex> g(lock);
    return m_threads;
}

void fileEnd(int port, void* user) { calls(user).add("end " + std::to_string(port)); }

void fileRef(int port, void* user) { calls(user).add("ref " + std::to_string(port)); }

void fileRefEx(int port, int result, void* user)
{
    calls(user).add("refex " + std::to_string(port) + " " + std::to_string(result));
}

void indexProgress(int port, float progress, void* user)
{
    // Rounds to the nearest whole percent: 0.256 becomes 25.6, then 26.1, and is cut to 26.
    calls(user).add("progress " + std::to_string(port) + " " + std::to_string(int(progress * 100.0f + 0.5f)));
}

void fileTimeDone(int port, uint32_t begin, uint32_t end, void* user)
{
    calls(user).add("time " + std::to_string(port) + " " + std::to_string(begin) + " " + std::to_string(end));
}

void percent(int port, int value, void* user)
{
    calls(user).add("percent " + std::to_string(port) + " " + std::to_string(value));
}

std::vector<DemuxedFrame> Demuxed::frames() const
{
    std::lock_guard<std::mutex> g(lock);
    return m_frames;
}

size_t Demuxed::size() const
{
    std::lock_guard<std::mutex> g(lock);
    return m_frames.size();
}

void demux(int port, unsigned char* frame, int length, PlayDemuxInfo* info, PlayDemuxData* data, void* user)
{
    Demuxed& d = *static_cast<Demuxed*>(user);
    DemuxedFrame f;
    f.port = port;
    f.info = *info;
    if (frame && length > 0)
        f.frame.assign(frame, frame + length);
    if (data->body && data->bodyLength > 0)
        f.body.assign(data->body, data->body + data->bodyLength);
    std::lock_guard<std::mutex> g(d.lock);
    // The mark only tells the caller to drop the frame; it is still recorded below.
    if (d.dropType == info->frameType)
        data->drop = 1;
    d.m_frames.push_back(f);
}

} // namespace ApiKit

#include "ApiMedia.h"

namespace ApiKit {

const std::string& mediaDir()
{
    static const std::string dir = [] {
        const std::string d = MediaKit::tempDir();
        // Removed at exit with what the tests wrote into it.
        static struct Removal
        {
            // Needs its own copy of the path: this object is complete before the outer dir is, so
            // at exit the outer string is destroyed first.
            std::string dir;
            ~Removal() { MediaKit::run("rm -rf '" + dir + "'"); }
        } removal{d};
        return d;
    }();
    return dir;
}

const MediaKit::Recording& dav4()
{
    static const MediaKit::Recording r = MediaKit::makeDav(mediaDir(), "four.dav", MediaKit::DavOptions());
    return r;
}

const MediaKit::Recording& davGop50()
{
    static const MediaKit::Recording r = [] {
        MediaKit::DavOptions o;
        o.gop = 50;
        o.audio = false;
        return MediaKit::makeDav(mediaDir(), "gop50.dav", o);
    }();
    return r;
}

} // namespace ApiKit
