/*
 * Holds one constant text, decoded from UTF-8 bytes during static initialisation.
 */
#include "VkGlobals.h"

const QString g_ListPlaceholderText = QString::fromUtf8("\xE6\x97\xA0\xE6\x95\x88\xE4\xBA\x86");
