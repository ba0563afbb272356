// The program folder, where the station finds every file it ships or keeps whatever folder it
// was started from, and the developer trace file "AddDevErr.txt" in it.
#pragma once

#include <QByteArray>
#include <QString>

// The folder of the running program (tests may point it at a temporary folder).
QString VkProgramDir();
void VkSetProgramDir(const QString &dir);
// A file of the program folder by its name there ("vaskorlang.xml", "VkPoliceNotes.xml", ...).
QString VkProgramFile(const QString &name);
// The skin folder of the program folder, with the final "/" the skin loaders append names to.
QString VkSkinDir();

// Appends one line to "<program folder>/AddDevErr.txt", opened and closed each time;
// silently nothing when it cannot be opened. Never pass secrets.
void AppendDevErr(const QByteArray &line);
