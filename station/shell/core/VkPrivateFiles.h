// Files that hold accounts, officers' names and secrets are the station user's alone: made
// with mode 0600 in folders made 0700, and narrowed where an earlier version, a copy or a
// permissive umask left them open to others. Their contents are never touched.
#pragma once

#include <QString>

// An existing folder loses every right of group and others. With create, a missing one is made
// with mode 0700, and so are its missing parents. False when that could not be done.
bool VkKeepFolderPrivate(const QString &dir, bool create);
// An existing file loses every right of group and others. With create, a missing one is made
// empty with mode 0600. False when that could not be done.
bool VkKeepFilePrivate(const QString &path, bool create);
