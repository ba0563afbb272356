// Gives the module folder test a symbol to look up by name.
extern "C" int vrprobe_id() { return 42; }
