// Sizes as the station shows them.
#pragma once

#include <QString>

// How a size of a megabyte (1 MiB) or more reads: "5.29MB" in the file list, "5M" on a tile.
enum class VkMegabytes { TwoPlaces, Whole };

// Below a megabyte, but above nothing, in kilobytes with two places ("23.00KB"): in megabytes a
// file of a few kilobytes read as 0. Otherwise in megabytes, in the given form.
QString VkSizeText(qint64 bytes, VkMegabytes form);
