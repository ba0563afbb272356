/*
 * Turns a user id and token into the server script's command line and passes "PORT " to the base
 * class beside it.
 */
#ifndef ORVEX_KELM_TESTS_FAKEMDSPROCESS_H
#define ORVEX_KELM_TESTS_FAKEMDSPROCESS_H

#include <string>

#include "FakeScriptProcess.h"

// Runs testkit/fakemds/fakemds.py, the scriptable metadata server.
class FakeMdsProcess : public FakeScriptProcess {
public:
  FakeMdsProcess(int uid, const std::string& token)
      : FakeScriptProcess({"python3", FAKEMDS_SCRIPT, "--uid", std::to_string(uid), "--token", token}, "PORT ") {}
};

#endif
