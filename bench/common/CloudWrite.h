// The cloud client's own write of local files into the store on loopback, and the check that
// every stored object equals its file: the peer the station's upload is measured against.
#pragma once

#include "Kelm/Kelm.h"

#include <QFile>
#include <QString>
#include <QStringList>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

// A file's name in the store: the station's own rule (bucket "8080", the local path less colons).
inline QString storedName(const QString &prefix, const QString &local)
{
    return QStringLiteral("8080/") + prefix + QString(local).remove(QLatin1Char(':'));
}

// Every stored object (named by storedName(prefix, file)) equals its local file.
inline bool sameObjects(int catalogPort, const QStringList &files, const QString &prefix)
{
    using namespace Orvex::Kelm;
    CKelmFileSystem fs;
    const Config config = {"127.0.0.1", catalogPort, "station", "secret"};
    if (!fs.initialize(config))
        return false;
    std::vector<char> want, got(size_t(1) << 20);
    bool same = true;
    for (const QString &local : files) {
        QFile in(local);
        if (!in.open(QIODevice::ReadOnly))
            return false;
        const qint64 size = in.size();
        want.resize(size_t(size));
        if (in.read(want.data(), size) != size)
            return false;
        CFile file = fs.open(storedName(prefix, local).toUtf8().constData(), FileModeRead);
        int64_t at = 0;
        while (same && file.isValid()) {
            const int n = file.read(got.data(), unsigned(got.size()));
            if (n == -2)
                break;
            same = n >= 0 && at + n <= size && std::memcmp(got.data(), want.data() + at, size_t(n)) == 0;
            at += n;
        }
        same = same && file.isValid() && at == size;
        file.close();
        if (!same)
            break;
    }
    fs.close();
    return same;
}

// The client's write of the files with the station's client options and layout, each file read
// in blocks of 1 MiB and handed over in pieces of the given size; the seconds from the login
// until the last file is committed. False when a step failed.
inline bool clientWrite(int catalogPort, const QStringList &files, const QString &prefix, size_t piece, double &seconds)
{
    using namespace Orvex::Kelm;
    std::vector<char> chunk(size_t(1) << 20);
    bool ok = true;
    const auto t0 = std::chrono::steady_clock::now();
    {
        CKelmFileSystem fs;
        const uint32_t cache = 1310720, concurrency = 10;
        fs.setOption(KelmOptionBufferSize, &cache, 4);
        fs.setOption(KelmOptionConcurrentLimit, &concurrency, 4);
        fs.setOption(KelmOptionLogPath, "./", 2);
        const Config config = {"127.0.0.1", catalogPort, "station", "secret"};
        ok = fs.initialize(config);
        fs.createBucket("8080");
        for (const QString &local : files) {
            if (!ok)
                break;
            const QByteArray name = storedName(prefix, local).toUtf8();
            fs.remove(name.constData());
            CFile file = fs.create(name.constData(), 4, 2, true);
            const int fd = ::open(QFile::encodeName(local).constData(), O_RDONLY);
            ok = file.isValid() && fd >= 0;
            ssize_t n = 0;
            while (ok && (n = ::read(fd, chunk.data(), chunk.size())) > 0) {
                for (ssize_t done = 0; ok && done < n;) {
                    const int r = file.write(chunk.data() + done, unsigned(std::min<ssize_t>(n - done, ssize_t(piece))));
                    ok = r >= 0;
                    done += r > 0 ? r : 0;
                    if (r == 0)
                        std::this_thread::sleep_for(std::chrono::microseconds(200));
                }
            }
            if (fd >= 0)
                ::close(fd);
            ok = file.close() && ok && n == 0;
        }
        fs.close();
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return ok;
}
