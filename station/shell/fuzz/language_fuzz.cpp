// The language file in the working folder: any content gives texts or empty texts, never harm.
#include "FuzzWorld.h"
#include "VkLanguage.h"
#include "VkSessionMgr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzWorld &world = FuzzWorld::get();
    static VkSessionMgr *store = new VkSessionMgr;
    if (size < 1)
        return 0;
    store->SetLanguage(data[0] & 1);
    world.write(QStringLiteral("vaskorlang.xml"), QByteArray(reinterpret_cast<const char *>(data + 1), int(size - 1)));
    CloseLanguageFile();
    static const char *const keys[] = {"T_notice", "Btn_ok", "Msg_AlarmStorageLost", "T_logreboot", "", "Language"};
    for (const char *key : keys)
        (void)GetLanguageText(QLatin1String(key));
    return 0;
}
