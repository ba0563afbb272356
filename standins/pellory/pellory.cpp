// The upgrade service the station starts at exit with an arrived station package: it installs
// nothing, it records what it was asked to install (one line per request in "Pellory.txt" beside
// the program: the time, the package path, its size and SHA-256), and then waits, as the service
// does, until the station ends it at its next start.
#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// The record file, beside the program itself (not the working folder, which the station leaves
// as it is).
std::string recordPath()
{
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, size_t(n)) : std::string();
    const size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    return dir + "/Pellory.txt";
}

// A path as one quoted field: quotes, backslashes and control bytes escaped, so a line stays one
// request whatever the name holds.
std::string quoted(const QByteArray& raw)
{
    std::string out = "\"";
    for (const char c : raw) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", u);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Appends one line in one write, so requests of two services never mix.
bool record(const std::string& text)
{
    const std::string line = QDateTime::currentDateTimeUtc().toString(Qt::ISODate).toStdString() + ' ' + text + '\n';
    const int fd = ::open(recordPath().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::fprintf(stderr, "Pellory: cannot write %s: %s\n", recordPath().c_str(), std::strerror(errno));
        return false;
    }
    const bool whole = ::write(fd, line.data(), line.size()) == ssize_t(line.size()) && ::fsync(fd) == 0;
    ::close(fd);
    return whole;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        record("refused: one package path expected, " + std::to_string(argc - 1) + " given");
        return 2;
    }
    const QByteArray raw(argv[1]);
    const QString path = QFile::decodeName(raw);
    QFile package(path);
    if (!QFileInfo(path).isFile() || !package.open(QIODevice::ReadOnly)) {
        record("refused " + quoted(raw) + ": not a readable file");
        return 1;
    }
    QCryptographicHash sha(QCryptographicHash::Sha256);
    if (!sha.addData(&package)) {
        record("refused " + quoted(raw) + ": read failed");
        return 1;
    }
    if (!record("install " + quoted(raw) + " bytes=" + std::to_string(package.size()) +
                " sha256=" + sha.result().toHex().toStdString()))
        return 1;
    package.close();
    // Installed, as far as a stand-in goes: wait to be ended by the station's next start.
    for (;;)
        ::pause();
}
