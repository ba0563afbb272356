// Stands for the playback library's module in tests: components load from this library's folder.
extern "C" __attribute__((visibility("default"))) int vraAnchor() { return 1; }
