// The program folder and the developer trace file "AddDevErr.txt" in it.
#pragma once

#include <QByteArray>
#include <QString>

// The folder of the running program (tests may point it at a temporary folder).
QString VkProgramDir();
void VkSetProgramDir(const QString &dir);

// Appends one line to "<program folder>/AddDevErr.txt", opened and closed each time;
// silently nothing when it cannot be opened. Never pass secrets.
void AppendDevErr(const QByteArray &line);
