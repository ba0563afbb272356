// Sizes as the station shows them.
#pragma once

#include <QString>

// With two places in the largest unit that leaves a whole number in front: "23.00KB" below a
// megabyte (1 MiB; in megabytes a file of a few kilobytes read as 0), "5.29MB" below a gigabyte,
// "2.50GB" from there on. Nothing at all reads "0.00MB".
QString VkSizeText(qint64 bytes);
