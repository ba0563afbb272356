// Per-user protection of secrets at rest (passwords, keys in the settings tree):
// AES-256-GCM under a random key kept in a 0600 file beside the settings file.
#pragma once

#include <QString>

// Text form of the protected value; an empty text stays empty.
QString VkProtect(const QString &plain);

// False when the text is not a protected value of ours or does not authenticate
// (written in the clear by an earlier version, or tampered with).
bool VkUnprotect(const QString &stored, QString &plain);

// Protected value, or the stored text itself when it was kept in the clear.
QString VkUnprotectOrKeep(const QString &stored);

// The key's file, beside the settings file.
QString VkProtectionKeyFile();
