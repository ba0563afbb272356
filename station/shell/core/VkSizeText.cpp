#include "VkSizeText.h"

QString VkSizeText(qint64 bytes, VkMegabytes form)
{
    if (bytes > 0 && bytes < 1024 * 1024)
        return QString::asprintf("%.2fKB", double(bytes) / 1024.0);
    if (form == VkMegabytes::Whole)
        return QStringLiteral("%1M").arg(bytes >> 20);
    return QString::asprintf("%.2fMB", double(bytes / 1024) / 1024.0);
}
