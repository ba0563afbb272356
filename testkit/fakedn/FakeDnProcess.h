#ifndef ORVEX_TESTKIT_FAKEDNPROCESS_H
#define ORVEX_TESTKIT_FAKEDNPROCESS_H

#include <string>

#include "FakeScriptProcess.h"

// Runs testkit/fakedn/fakedn.py: several data nodes, one port each.
class FakeDnProcess : public FakeScriptProcess {
public:
  explicit FakeDnProcess(int nodes)
      : FakeScriptProcess({"python3", FAKEDN_SCRIPT, "--nodes", std::to_string(nodes)}, "PORTS ") {}
  uint16_t port(size_t node = 0) const { return FakeScriptProcess::port(node); }
  size_t nodes() const { return ports(); }
};

// Runs testkit/fakedn/fakedn_native: the same nodes without fault rules, fast enough that a
// benchmark measures the client, not the fake.
class FakeDnNativeProcess : public FakeScriptProcess {
public:
  explicit FakeDnNativeProcess(int nodes) : FakeScriptProcess({FAKEDN_NATIVE, "--nodes", std::to_string(nodes)}, "PORTS ") {}
  uint16_t port(size_t node = 0) const { return FakeScriptProcess::port(node); }
  size_t nodes() const { return ports(); }
};

#endif
