#ifndef ORVEX_KELM_TESTS_CLOUDFIXTURE_H
#define ORVEX_KELM_TESTS_CLOUDFIXTURE_H

#include "FakeCloudProcess.h"
#include "FakeDnProcess.h"
#include "Infra/Error.h"
#include "collection/ObjectSystem.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

// A stateful fake metadata server, optionally with fake data nodes behind it, and an object system
// logged in to it.
class CloudFixture : public ::testing::Test {
protected:
  static constexpr int uid = 7;
  static constexpr const char* token = "tok-42";

  void startCloud(int nodes, uint32_t piece = 4096, uint32_t strips = 4) {
    std::string ports;
    if (nodes > 0) {
      dn.reset(new FakeDnProcess(nodes));
      ASSERT_EQ((size_t)nodes, dn->nodes());
      for (int i = 0; i < nodes; ++i) ports += (i ? "," : "") + std::to_string(dn->port(i));
    }
    mds.reset(new FakeCloudProcess(uid, token,
                                   {"--dn-ports", ports, "--piece", std::to_string(piece), "--strips",
                                    std::to_string(strips)}));
    ASSERT_NE(0, mds->port());
  }
  Orvex::Kelm::ObjectSystemConfig config() {
    Orvex::Kelm::ObjectSystemConfig c;
    c.host = "127.0.0.1";
    c.port = mds->port();
    c.user = "officer";
    c.password = "secret";
    c.userId = uid;
    c.token = token;
    return c;
  }
  bool login(Orvex::Kelm::CKelmObjectSystem& s) {
    Orvex::Kelm::ObjectSystemConfig c = config();
    return s.initialize(&c);
  }
  // Why a set-up step failed: the client's last error and the server's whole record (its
  // connections, logins and the requests it got), which a bare "not valid" would lose.
  std::string cloudRecord() {
    std::string out = "last error " + std::to_string(Orvex::Infra::getLastError()) + ", the server saw:";
    for (const std::string& l : mds->lines("")) out += "\n  " + l;
    return out;
  }

  std::unique_ptr<FakeDnProcess> dn;
  std::unique_ptr<FakeCloudProcess> mds;
};

#endif
