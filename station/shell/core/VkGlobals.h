// Process-wide objects of the station built before main (the rest live beside their users).
#pragma once

#include <QString>

// Placeholder text of the kit's lists.
extern const QString g_ListPlaceholderText;
