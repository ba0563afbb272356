// A station recording (1 GiB unless set) downloaded from the program Mimora (a copy of the build
// tree's, started once) over its channel's sub-connection on loopback, against iperf3 moving the
// same number of bytes over loopback TCP in the same run, and against another build of Mimora
// when one is named. Each run is whole: from the download request to the end mark, every byte
// compared with the file on the way. Runs alternate after one warm-up each; the summary gives
// min/median/max seconds, the throughputs, the ratio of the medians, each Mimora's CPU seconds
// and its peak resident memory.
//
// Settings (environment): MIMORA_BENCH_DIR (default /dev/shm/mimora-bench; the recording is
// made once with the independent QZAV writer and kept), MIMORA_BENCH_RUNS (default 5),
// MIMORA_BENCH_MIB (the recording's size, default 1024), MIMORA_BENCH_OTHER (the path of
// another Mimora program, measured beside the build tree's), MIMORA_BENCH_SESSIONS (downloads
// of the recording at once, on channels 0 on; default 1; the figures are for all together).
#include "FakeDevicePlatform.h"
#include "StationRecords.h"

#include <QCoreApplication>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using testkit::DevConnection;
using testkit::DevPacket;
using testkit::MakeDevPacket;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kUser[] = "benchuser";
constexpr char kPassword[] = "bench-pass";
constexpr int kChannels = 100;

std::string Env(const char *name, const std::string &fallback)
{
    const char *v = std::getenv(name);
    return v && *v ? v : fallback;
}

int FreePort()
{
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

pid_t Spawn(const std::vector<std::string> &args, const std::vector<std::string> &env)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    for (const std::string &e : env)
        putenv(const_cast<char *>(e.c_str()));
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// utime + stime of a process in seconds; its peak resident memory in KiB.
double CpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; rest >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::stod(field);
    return ticks / double(sysconf(_SC_CLK_TCK));
}

long PeakKiB(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return 0;
}

double SelfCpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The platform's side: the login on the main connection, an acknowledgement for every
// sub-connection, and the download's data compared with the file as it arrives.
class Platform {
public:
    Platform() : m_server([this](DevConnection &c, const DevPacket &p) { Answer(c, p); }) {}

    uint16_t Port() const { return m_server.Port(); }

    bool WaitLinked(std::chrono::seconds limit)
    {
        std::unique_lock<std::mutex> lock(m_lock);
        return m_changed.wait_for(lock, limit, [&] { return m_acked == kChannels + 1; });
    }

    // One whole download of a channel: seconds from the request to the end mark; -1 when a
    // byte differed, the length was wrong or the end mark did not come. The received bytes are
    // cut into packets and compared with the file where they lie, without a copy.
    double Download(const uint8_t *file, uint64_t size, int channel = 0)
    {
        DevConnection *main = m_server.WaitConnection(0);
        DevConnection *sub = m_server.WaitConnection(size_t(channel) + 1);
        uint8_t header[32];
        size_t headerBytes = 0;
        uint64_t bodyLeft = 0, at = 0;
        bool data = false, same = true, ended = false;
        sub->SetRawSink([&](const uint8_t *p, size_t n) {
            while (n > 0) {
                if (bodyLeft == 0) {
                    const size_t k = std::min(n, sizeof header - headerBytes);
                    std::memcpy(header + headerBytes, p, k);
                    headerBytes += k, p += k, n -= k;
                    if (headerBytes < sizeof header)
                        return;
                    headerBytes = 0;
                    bodyLeft = uint64_t(header[4]) | uint64_t(header[5]) << 8 | uint64_t(header[6]) << 16 |
                               uint64_t(header[7]) << 24;
                    data = header[0] == 0xBB;
                    if (data && bodyLeft == 0 && header[15] == 0x12) {
                        std::lock_guard<std::mutex> lock(m_lock);
                        ended = true;
                        m_changed.notify_all();
                    }
                    continue;
                }
                const size_t k = size_t(std::min<uint64_t>(bodyLeft, n));
                if (data) {
                    if (at + k > size || std::memcmp(file + at, p, k) != 0)
                        same = false;
                    at += k;
                }
                bodyLeft -= k, p += k, n -= k;
            }
        });
        DevPacket request = MakeDevPacket(0xCB, {}, {{8, uint8_t(channel + 1)}, {9, 2016 & 0xFF}, {10, 2016 >> 8}, {11, 3}, {12, 24},
                                                      {13, 10}, {14, 0}, {15, 0}});
        const auto t0 = Clock::now();
        main->Send(request);
        {
            std::unique_lock<std::mutex> lock(m_lock);
            // Five minutes, and a second for every MiB: a paced download is slow.
            m_changed.wait_for(lock, std::chrono::seconds(300 + (size >> 20)), [&] { return ended; });
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        sub->SetRawSink(nullptr);
        if (!ended || !same || at != size) {
            std::fprintf(stderr, "download check failed (channel %d): ended %d, bytes %llu of %llu, same %d\n", channel, int(ended),
                         (unsigned long long)at,
                         (unsigned long long)size, int(same));
            return -1;
        }
        return seconds;
    }

    // Downloads of the same file on channels 0 to count - 1 at once: seconds until the last
    // ended; -1 when one failed.
    double Downloads(const uint8_t *file, uint64_t size, int count)
    {
        if (count == 1)
            return Download(file, size);
        std::vector<double> each(size_t(count), -1);
        std::vector<std::thread> threads;
        const auto t0 = Clock::now();
        for (int c = 0; c < count; ++c)
            threads.emplace_back([&, c] { each[size_t(c)] = Download(file, size, c); });
        for (std::thread &t : threads)
            t.join();
        const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        return std::any_of(each.begin(), each.end(), [](double s) { return s < 0; }) ? -1 : seconds;
    }

private:
    void Answer(DevConnection &c, const DevPacket &p)
    {
        if (p.size() == 64 && p[0] == 0xB4) {
            if (p[28] == 0) {
                const std::string body = std::string(kUser) + "&&" + kPassword;
                c.Send(MakeDevPacket(0xA0, DevPacket(body.begin(), body.end())));
            } else {
                DevPacket ack = MakeDevPacket(0xF1, {}, {{12, 1}, {13, p[28]}});
                std::memcpy(&ack[8], &p[24], 4);
                c.Send(ack);
            }
        } else if (p[0] == 0xF1) {
            std::lock_guard<std::mutex> lock(m_lock);
            ++m_acked;
            m_changed.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_changed;
    int m_acked = 0;
    testkit::FakeDevicePlatform m_server;
};

// iperf3's receiver figure for the same number of bytes: seconds, or -1.
double Iperf3(int port, uint64_t bytes)
{
    const std::string command =
        "iperf3 -c 127.0.0.1 -p " + std::to_string(port) + " -n " + std::to_string(bytes) + " -J 2>/dev/null";
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return -1;
    std::string out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    pclose(p);
    const size_t at = out.find("\"sum_received\"");
    if (at == std::string::npos)
        return -1;
    const size_t s = out.find("\"seconds\":", at);
    return s == std::string::npos ? -1 : std::atof(out.c_str() + s + 10);
}

void Summary(const char *name, const std::vector<double> &seconds, uint64_t bytes)
{
    const double mib = double(bytes) / double(1 << 20);
    const auto [lo, hi] = std::minmax_element(seconds.begin(), seconds.end());
    std::printf("%-34s %5zu %9.3f %9.3f %9.3f %11.0f\n", name, seconds.size(), *lo, Median(seconds), *hi,
                mib / Median(seconds));
}

// One Mimora program run from a folder of its own, where it finds the Records row, linked to
// its own fake platform.
struct Program {
    std::string name;
    Platform platform;
    pid_t pid = -1;
    std::vector<double> seconds;
    double cpu = 0;
};

bool StartProgram(Program &p, const std::string &binary, const std::string &dir, const std::string &config,
                  const std::string &recording, uint64_t size, int sessions)
{
    // Not named "Mimora": a station under test elsewhere on this machine ends every such process.
    std::system(("mkdir -p '" + dir + "'").c_str());
    const std::string program = dir + "/mimora-bench";
    if (std::system(("cp '" + binary + "' '" + program + "'").c_str()) != 0)
        return false;
    std::remove((dir + "/RecordInfo.sqlite").c_str());
    testkit::StationRecord row;
    row.filePath = QString::fromStdString(recording);
    row.fileSize = int64_t(size);
    row.startTime = QStringLiteral("2016-03-24 10:00:00");
    row.endTime = QStringLiteral("2016-03-24 11:00:00");
    for (int c = 0; c < sessions; ++c) {
        row.channelId = c;
        if (!testkit::AddStationRecord(QString::fromStdString(dir), row)) {
            std::fprintf(stderr, "cannot write the Records row\n");
            return false;
        }
    }
    p.pid = Spawn({program}, {"XDG_CONFIG_HOME=" + config, "MIMORA_PLATFORM_PORT=" + std::to_string(p.platform.Port()),
                              "MIMORA_LOCAL_PORT=" + std::to_string(FreePort()),
                              "MIMORA_DISCOVERY_PORT=" + std::to_string(FreePort())});
    return p.pid > 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const std::string dir = Env("MIMORA_BENCH_DIR", "/dev/shm/mimora-bench");
    const int runs = std::max(5, std::atoi(Env("MIMORA_BENCH_RUNS", "5").c_str()));
    const uint64_t mib = uint64_t(std::max(1, std::atoi(Env("MIMORA_BENCH_MIB", "1024").c_str())));
    const std::string other = Env("MIMORA_BENCH_OTHER", "");
    const int sessions = std::min(kChannels, std::max(1, std::atoi(Env("MIMORA_BENCH_SESSIONS", "1").c_str())));
    const uint64_t recordingBytes = mib << 20;
    const std::string save = dir + "/save";
    const std::string recording = save + "/bench-" + std::to_string(mib) + ".dav";
    std::system(("mkdir -p '" + save + "' '" + dir + "/config/Orvex Tech'").c_str());

    struct stat st {};
    if (stat(recording.c_str(), &st) != 0 || uint64_t(st.st_size) < recordingBytes) {
        std::printf("making the %llu MiB recording %s\n", (unsigned long long)mib, recording.c_str());
        const std::string make = "python3 '" QZAVGEN_PATH "' '" + recording +
                                 "' --frames 50 --gop 25 --body 200000 --audio-every 5 --size-mib " + std::to_string(mib);
        if (std::system(make.c_str()) != 0 || stat(recording.c_str(), &st) != 0) {
            std::fprintf(stderr, "cannot make the recording\n");
            return 1;
        }
    }
    const uint64_t size = uint64_t(st.st_size);
    {
        std::ofstream conf(dir + "/config/Orvex Tech/Vaskor.conf");
        conf << "[General]\nSimulatorUser=" << kUser << "\nSimulatorPwd=" << kPassword << "\n\n[RecordSavePath]\n1\\SavePath="
             << save << "\n2\\SvrIp=127.0.0.1\n3\\SvrPort=8080\nsize=3\n";
    }

    std::vector<std::unique_ptr<Program>> programs;
    programs.push_back(std::make_unique<Program>());
    programs.back()->name = "Mimora download (sub-connection)";
    if (!other.empty()) {
        programs.push_back(std::make_unique<Program>());
        programs.back()->name = "other Mimora download";
    }
    const int iperfPort = FreePort();
    const pid_t iperf = Spawn({"iperf3", "-s", "-p", std::to_string(iperfPort)}, {});
    auto finish = [&](int code) {
        for (auto &p : programs)
            if (p->pid > 0) {
                kill(p->pid, SIGKILL);
                waitpid(p->pid, nullptr, 0);
            }
        kill(iperf, SIGKILL);
        waitpid(iperf, nullptr, 0);
        return code;
    };
    for (size_t i = 0; i < programs.size(); ++i) {
        const std::string binary = i == 0 ? std::string(MIMORA_PATH) : other;
        if (!StartProgram(*programs[i], binary, dir + "/program" + std::to_string(i), dir + "/config", recording, size, sessions)) {
            std::fprintf(stderr, "cannot start %s\n", binary.c_str());
            return finish(1);
        }
        if (!programs[i]->platform.WaitLinked(std::chrono::seconds(60))) {
            std::fprintf(stderr, "Mimora did not link up\n");
            return finish(1);
        }
    }

    const int fd = open(recording.c_str(), O_RDONLY);
    const auto *file = static_cast<const uint8_t *>(mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0));
    if (file == MAP_FAILED) {
        std::fprintf(stderr, "cannot map the recording\n");
        return finish(1);
    }

    std::vector<double> peer;
    double receiverCpu = 0;
    for (int run = 0; run <= runs; ++run) {
        for (auto &p : programs) {
            const double cpuBefore = CpuSeconds(p->pid), selfBefore = SelfCpuSeconds();
            const double a = p->platform.Downloads(file, size, sessions);
            const double cpuRun = CpuSeconds(p->pid) - cpuBefore;
            if (p == programs.front())
                receiverCpu += SelfCpuSeconds() - selfBefore;
            if (a < 0) {
                std::fprintf(stderr, "run %d failed (%s %.3f)\n", run, p->name.c_str(), a);
                return finish(1);
            }
            if (run > 0) { // after the warm-up
                p->seconds.push_back(a);
                p->cpu += cpuRun;
            }
        }
        const double b = Iperf3(iperfPort, size * uint64_t(sessions));
        if (b < 0) {
            std::fprintf(stderr, "run %d failed (iperf3 %.3f)\n", run, b);
            return finish(1);
        }
        if (run > 0)
            peer.push_back(b);
    }

    std::printf("\n%.1f MiB each, %d download(s) at once on channels 0 on, whole runs after one warm-up each\n",
                double(size) / double(1 << 20), sessions);
    if (!other.empty())
        std::printf("other Mimora: %s\n", other.c_str());
    std::printf("%-34s %5s %9s %9s %9s %11s\n", "", "runs", "min s", "median s", "max s", "MiB/s (med)");
    const uint64_t total = size * uint64_t(sessions);
    for (auto &p : programs)
        Summary(p->name.c_str(), p->seconds, total);
    Summary("iperf3 (loopback TCP)", peer, total);
    for (auto &p : programs) {
        std::printf("ratio of median throughputs (%s / iperf3): %.3f\n", p->name.c_str(),
                    Median(peer) / Median(p->seconds));
        std::printf("%s: CPU per download %.3f s; peak resident memory %ld MiB\n", p->name.c_str(),
                    p->cpu / double(p->seconds.size()), PeakKiB(p->pid) / 1024);
    }
    std::printf("the receiver's CPU per download of the build tree's Mimora: %.3f s\n", receiverCpu / double(runs + 1));
    munmap(const_cast<uint8_t *>(file), size);
    close(fd);
    return finish(0);
}
