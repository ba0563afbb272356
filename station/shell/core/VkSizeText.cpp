/*
 * Turns a byte count into display text by 1024-based thresholds.
 */
#include "VkSizeText.h"

QString VkSizeText(qint64 bytes)
{
    constexpr qint64 kMega = 1024 * 1024, kGiga = kMega * 1024;
    if (bytes > 0 && bytes < kMega)
        return QString::asprintf("%.2fKB", double(bytes) / 1024.0);
    if (bytes >= kGiga)
        return QString::asprintf("%.2fGB", double(bytes) / double(kGiga));
    // Zero and negative counts also end here; the integer division drops any part of a kilobyte.
    return QString::asprintf("%.2fMB", double(bytes / 1024) / 1024.0);
}
