// Records of a network camera's own log (fixed size, texts the camera may leave unterminated)
// in the code pages a camera may use.
#include "FuzzWorld.h"
#include "VkDevLog.h"
#include "VkLanguage.h"

#include <QFile>

#include <algorithm>
#include <cstring>
#include <vector>

#ifndef VK_LANGUAGE_FILE
#error VK_LANGUAGE_FILE must name the language file of the station
#endif

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzWorld &world = FuzzWorld::get();
    static const bool texts = [&world] {
        QFile lang(QStringLiteral(VK_LANGUAGE_FILE));
        if (lang.open(QIODevice::ReadOnly))
            world.write(QStringLiteral("vaskorlang.xml"), lang.readAll());
        CloseLanguageFile();
        return true;
    }();
    (void)texts;
    if (size < 1)
        return 0;
    static const char *const codecs[] = {"GBK", "UTF-8", "Big5", "ISO-8859-1", "no such code page"};
    SetDeviceLogCodec(codecs[data[0] % 5]);
    // Exactly one record: the rest of the input, cut or padded with zeros.
    std::vector<unsigned char> record(kDevLogRecordSize, 0);
    std::memcpy(record.data(), data + 1, std::min(size - 1, record.size()));
    QString type, time, content;
    AddDeviceLog(record.data(), type, time, content);
    return 0;
}
