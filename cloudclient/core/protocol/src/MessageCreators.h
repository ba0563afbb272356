#ifndef ORVEX_KELM_MESSAGE_CREATORS_H
#define ORVEX_KELM_MESSAGE_CREATORS_H

#include <new>

// The parser's factory for a message class; a failed allocation gives an empty pointer.
#define KELM_CREATOR(Name)                                                                                 \
  PacketPtr Name::create() {                                                                               \
    return PacketPtr(new (std::nothrow) Name());                                                           \
  }
// The same for a class whose constructor takes the sequence number.
#define KELM_SEQ_CREATOR(Name)                                                                             \
  PacketPtr Name::create() {                                                                               \
    return PacketPtr(new (std::nothrow) Name(0));                                                          \
  }

#endif
