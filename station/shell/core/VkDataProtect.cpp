/*
 * Encrypts a text with AES-256-GCM into a marker followed by the Base64 of nonce, ciphertext and
 * tag, and turns such a value back into text. Both directions take the key from loadKey, which
 * reads it from its file, creates the file on first use and keeps the key in memory under a mutex.
 * Decrypting sets the caller's text only after the tag has matched, so a failure leaves it as it
 * was.
 */
#include "VkDataProtect.h"

#include "VkPrivateFiles.h"
#include "VkSessionMgr.h"

#include <QByteArray>
#include <QFileInfo>
#include <mutex>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Tells protected values from clear text. With another marker, values already stored would no
// longer be recognised.
const QString kMarker = QStringLiteral("vkp1:");
constexpr int kKeyLen = 32;
// 12 bytes is the nonce length GCM takes by default in OpenSSL; another length would have to be
// set on the context first.
constexpr int kNonceLen = 12;
constexpr int kTagLen = 16;

// read() may return fewer bytes than asked, hence the loop. A file that ends before len bytes
// counts as a failure, so a short key is refused.
bool readAll(int fd, unsigned char *buf, int len)
{
    int got = 0;
    while (got < len) {
        const ssize_t n = ::read(fd, buf + got, size_t(len - got));
        if (n <= 0)
            return false;
        got += int(n);
    }
    return true;
}

// Loads the per-user key, creating it on first use. The settings folder may change
// between calls (tests point XDG_CONFIG_HOME elsewhere), so the key is cached by path.
bool loadKey(unsigned char key[kKeyLen])
{
    static std::mutex lock;
    static QString cachedPath;
    static unsigned char cached[kKeyLen];
    const QString path = VkProtectionKeyFile();
    std::lock_guard<std::mutex> locker(lock);
    // The path ends in "/Vaskor.key", so it cannot equal the empty cachedPath of the first call.
    if (path == cachedPath) {
        memcpy(key, cached, kKeyLen);
        return true;
    }
    VkKeepFolderPrivate(QFileInfo(path).absolutePath(), true);
    const QByteArray native = QFile::encodeName(path);
    int fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    // Only a missing file leads to a new key. After any other error, such as denied access, a new
    // key would make the values stored under the old one unreadable.
    if (fd < 0 && errno == ENOENT) {
        unsigned char fresh[kKeyLen];
        if (RAND_bytes(fresh, kKeyLen) != 1)
            return false;
        const QByteArray tmp = native + ".new";
        int wfd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (wfd < 0)
            return false;
        // Written and synced under a temporary name first, so that the final name is linked only
        // to a completely written key.
        const bool ok = ::write(wfd, fresh, kKeyLen) == kKeyLen && ::fsync(wfd) == 0;
        ::close(wfd);
        // link() fails when another process made the key first; then use theirs.
        if (!ok || (::link(tmp.constData(), native.constData()) != 0 && errno != EEXIST)) {
            ::unlink(tmp.constData());
            return false;
        }
        ::unlink(tmp.constData());
        // Read back by name, because the file may hold the key of another process that linked
        // first.
        fd = ::open(native.constData(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return false;
    const bool ok = readAll(fd, cached, kKeyLen);
    ::close(fd);
    if (!ok)
        return false;
    cachedPath = path;
    memcpy(key, cached, kKeyLen);
    return true;
}

} // namespace

QString VkProtectionKeyFile()
{
    return QFileInfo(VkSessionMgr::SettingsFileName()).absolutePath() + QStringLiteral("/Vaskor.key");
}

QString VkProtect(const QString &plain)
{
    // Empty is also the result of every failure below, so a caller sees a failure as an empty
    // result for a non-empty text.
    if (plain.isEmpty())
        return QString();
    unsigned char key[kKeyLen];
    if (!loadKey(key))
        return QString();  // never fall back to the clear text
    const QByteArray in = plain.toUtf8();
    // Nonce, ciphertext, tag: 5 bytes of UTF-8 give 12 + 5 + 16 = 33 bytes, 44 Base64 characters,
    // 49 with the marker.
    QByteArray out(kNonceLen + in.size() + kTagLen, '\0');
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    // GCM must not repeat a nonce under one key, so each call draws a new one; equal texts
    // therefore give different results.
    if (RAND_bytes(o, kNonceLen) != 1)
        return QString();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, o) == 1
              && EVP_EncryptUpdate(ctx, o + kNonceLen, &len,
                                   reinterpret_cast<const unsigned char *>(in.constData()), in.size()) == 1
              && EVP_EncryptFinal_ex(ctx, o + kNonceLen + len, &len) == 1
              && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagLen, o + kNonceLen + in.size()) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    if (!ok)
        return QString();
    return kMarker + QString::fromLatin1(out.toBase64());
}

bool VkUnprotect(const QString &stored, QString &plain)
{
    if (!stored.startsWith(kMarker))
        return false;
    const QByteArray raw = QByteArray::fromBase64(stored.mid(kMarker.size()).toLatin1(),
                                                  QByteArray::AbortOnBase64DecodingErrors);
    // Bad Base64 decodes to an empty array and ends here too. The check also keeps ctLen from
    // going negative.
    if (raw.size() < kNonceLen + kTagLen)
        return false;
    unsigned char key[kKeyLen];
    if (!loadKey(key))
        return false;
    const auto *r = reinterpret_cast<const unsigned char *>(raw.constData());
    const int ctLen = raw.size() - kNonceLen - kTagLen;
    QByteArray out(ctLen + 16, '\0');
    auto *o = reinterpret_cast<unsigned char *>(out.data());
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int len = 0, fin = 0;
    // The tag has to be set before the final call, which compares it; until then the bytes in out
    // are unverified.
    bool ok = ctx && EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key, r) == 1
              && EVP_DecryptUpdate(ctx, o, &len, r + kNonceLen, ctLen) == 1
              && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagLen,
                                     const_cast<unsigned char *>(r + kNonceLen + ctLen)) == 1
              && EVP_DecryptFinal_ex(ctx, o + len, &fin) == 1;
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(key, sizeof key);
    if (!ok)
        return false;
    plain = QString::fromUtf8(out.constData(), len + fin);
    return true;
}

QString VkUnprotectOrKeep(const QString &stored)
{
    QString plain;
    return VkUnprotect(stored, plain) ? plain : stored;
}
