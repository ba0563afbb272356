/*
 * Starts the Python metadata server with a user id, a token and further options, leaving the
 * process handling to the base class.
 */
#ifndef ORVEX_TESTKIT_FAKECLOUDPROCESS_H
#define ORVEX_TESTKIT_FAKECLOUDPROCESS_H

#include <string>
#include <vector>

#include "FakeScriptProcess.h"

// Runs testkit/fakecloud/fakecloud.py, the stateful metadata server.
class FakeCloudProcess : public FakeScriptProcess {
public:
  FakeCloudProcess(int uid, const std::string& token, const std::vector<std::string>& extra)
      : FakeScriptProcess(arguments(uid, token, extra), "PORT ") {}

private:
  // Static because it runs while the base class is still being constructed; the extra options go
  // last.
  static std::vector<std::string> arguments(int uid, const std::string& token, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"python3", FAKECLOUD_SCRIPT, "--uid", std::to_string(uid), "--token", token};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
};

#endif
