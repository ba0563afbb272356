// The user-data area of a driver: a ring of 16-byte items that tie the data a recorder attached
// to a recording (a card number and its type) to the recording's first cluster, so recordings
// can be found by card number.
#ifndef VIDREL_RECORDERDISK_UD_H
#define VIDREL_RECORDERDISK_UD_H

#include <cstdint>

#include "disk/layout.h"

namespace Vidrel {
namespace qzfs {

const uint32_t UD_DATA_BYTES = 12;
const uint8_t UD_ANY_TYPE = 255;
const int UD_NOT_FOUND = 10;

// Item bytes: 0-9 twenty digit nibbles (0xF: no digit), 10 type, 11 lap, 12-15 first cluster.
int ud_clear_area(DriverParam* pdp);
int ud_add_item(DriverParam* pdp, uint32_t clus, const uint8_t data[UD_DATA_BYTES], uint32_t* item);
int ud_check_item(DriverParam* pdp);
int ud_read_item(DriverParam* pdp, uint32_t item, uint32_t clus, uint8_t out[UD_DATA_BYTES]);
// keys: count search keys of 12 bytes each (type 255 any type, digit 0xF any digit).
int ud_search_items(DriverParam* pdp, const uint8_t* keys, uint8_t count, uint32_t clus, uint32_t start);
int restore_ud_area(DriverParam* pdp);

// Whether one 12-byte key matches the first 12 bytes of an item.
bool ud_key_matches(const uint8_t* key, const uint8_t* item);

void ud_print_card_no(const uint8_t* item);
void ud_dump_driver(DriverParam* pdp);
void ud_dump_all();

} // namespace qzfs
} // namespace Vidrel

#endif
