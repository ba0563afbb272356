extern "C" int spProbeValue() { return 42; }
