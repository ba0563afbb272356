// Shared by the "qzps" program stream writer and its reader: the maker's "QZES" stream
// descriptors store picture width and height, samples per second, bits per sample and channels
// with this offset added; readers subtract it.
#ifndef ORVEX_STREAMPACKAGE_QZPSDESCRIPTOR_H
#define ORVEX_STREAMPACKAGE_QZPSDESCRIPTOR_H

#include <cstdint>

namespace Orvex {
namespace StreamPackage {

const uint16_t kQzpsDescriptorOffset = 0x1234; // 4660

} // namespace StreamPackage
} // namespace Orvex

#endif
