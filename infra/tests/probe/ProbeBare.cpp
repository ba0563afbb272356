// A library without the creation function its class name asks for.
extern "C" __attribute__((visibility("default"))) int probeBareMarker() { return 1; }
