// Bitrate adjustment: the encoder-configuration interface, the adjusters that compute a new bitrate,
// the per-channel manager that applies one, and the groups whose members take turns.
#ifndef ORVEX_DUZUZOROVAZOVU_ADJUST_H
#define ORVEX_DUZUZOROVAZOVU_ADJUST_H

#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "DuzUzorOvazovu/Defs.h"
#include "Infra/Mutex.h"
#include "Infra/ThreadLite.h"

namespace Orvex {
namespace DuzUzorOvazovu {

// The encoder's configuration record (fifteen words); the library reads the frame rate and the
// bitrate (kbit/s of 1024 bits) and writes only the bitrate. The other words are the encoder's.
struct EncodeParam {
  enum { frameRateWord = 1, bitrateWord = 4, wordCount = 15 };
  int32_t word[wordCount];

  int frameRate() const { return word[frameRateWord]; }
  int bitrate() const { return word[bitrateWord]; }
  void setBitrate(int kbps) { word[bitrateWord] = kbps; }
  // Words 0, 1, 2, 3 and 5 all 0 or less.
  bool invalid() const;
};
static_assert(sizeof(EncodeParam) == 60, "encoder record is fifteen words");

// Supplied by the library's user; called from the pushing and the group threads alike.
class IEncodeConfig {
public:
  virtual ~IEncodeConfig() {}
  // The configuration in effect; negative on failure.
  virtual int getTmpConfig(int chn, int stream, EncodeParam* param);
  // 0 when applied.
  virtual int setConfig(int chn, int stream, EncodeParam param);
  // The configured (nominal) configuration; -1 on failure.
  virtual int getConfig(int chn, int stream, EncodeParam* param);
  // 0 on success; the library uses the minimum only.
  virtual int GetBitrateRange(int chn, int stream, int* minBitrate, int* maxBitrate);
};

typedef Memory::TSharedPtr<IEncodeConfig> EncodeConfigPtr;

class CAdjuster {
public:
  explicit CAdjuster(const UsrInfo& usrInfo);
  virtual ~CAdjuster();
  // 1 when config was changed, 0 when no change is useful, -1 when it cannot move that way.
  virtual int increase(int bandwidth, EncodeParam* config);
  virtual int decrease(int bandwidth, EncodeParam* config);
  // The configuration has been applied.
  virtual int update(EncodeParam* config);
  virtual int setRange(EncodeParam* config, int minBitrate, int maxBitrate);
  // How far up its range the adjuster stands (0..100).
  virtual int getPercent();
  virtual void setAlgorithm(int algorithm);

protected:
  UsrInfo m_usrInfo;
  int m_step;
  char m_reserved;
  int m_curBitrate;
  int m_baseBitrate;
  int m_maxBitrate;
  int m_minBitrate;
  int m_lastDecreaseBandwidth;
  int m_algorithm;
};

class CBitrateAdjuster : public CAdjuster {
public:
  explicit CBitrateAdjuster(const UsrInfo& usrInfo);
  int increase(int bandwidth, EncodeParam* config) override;
  int decrease(int bandwidth, EncodeParam* config) override;
  int update(EncodeParam* config) override;
  int setRange(EncodeParam* config, int minBitrate, int maxBitrate) override;
  int getPercent() override;
};

enum AdjustOp { adjustCancel = 0, adjustIncrease = 1, adjustDecrease = 2, adjustRestore = 4 };

struct AdjustRequest {
  int op;
  int bandwidth; // kbit/s
};

// One per channel with bitrate adjustment; joins the group named by the identity's group word.
class CGroup;

class CAdjustManager {
public:
  // Policy flag bit 0 adds a bitrate adjuster.
  CAdjustManager(const UsrInfo& usrInfo, int policyFlags, const EncodeConfigPtr& encodeConfig);
  virtual ~CAdjustManager();
  CAdjustManager(const CAdjustManager&) = delete;
  CAdjustManager& operator=(const CAdjustManager&) = delete;

  // 0 when the request was queued with the group, -1 otherwise.
  int notifyAdjust(int op, int bandwidth);
  // Carries out one request (group thread).
  int adjust(const AdjustRequest& request);
  // Cancels a pending request and writes the configured configuration back.
  int restore();
  void setAlgorithm(int algorithm);
  // Holds the group's increases for that long.
  void hold(int64_t milliseconds);
  int updateConfig();

  const UsrInfo& usrInfo() const { return m_usrInfo; }
  int policyFlags() const { return m_policyFlags; }
  // The first adjuster's standing, 100 without one.
  int getPercent();

private:
  UsrInfo m_usrInfo;
  int m_policyFlags;
  EncodeParam m_config;
  std::vector<CAdjuster*> m_adjusters;
  EncodeConfigPtr m_encodeConfig;
  // The group joined at construction; it outlives the membership.
  CGroup* m_group;
  // The configuration and the adjusters are used by the pushing and the group threads.
  Infra::CMutex m_lock;
};

// The channels of one group id: their adjustments run one at a time on the group thread.
class CGroup {
public:
  CGroup();
  ~CGroup();
  CGroup(const CGroup&) = delete;
  CGroup& operator=(const CGroup&) = delete;

  void join(CAdjustManager* member);
  // Waits while the member is being adjusted; true when the group has no member left.
  bool leave(CAdjustManager* member);
  // 0 when passed; -1 when an increase was refused by the group's rule.
  int postRequest(CAdjustManager* member, const AdjustRequest& request);
  void hold(int64_t milliseconds);
  void setFlags(int flags);
  // The member's pending request; false when none.
  bool getPending(CAdjustManager* member, AdjustRequest& request);

private:
  bool allowIncrease(CAdjustManager* member);
  void threadProc(Infra::CThreadLite& thread);

  std::list<CAdjustManager*> m_members;
  std::map<CAdjustManager*, AdjustRequest> m_pending;
  Infra::CThreadLite m_thread;
  Infra::CMutex m_mutex;
  CAdjustManager* m_adjusting;
  CAdjustManager* m_lastGranted;
  int64_t m_lastGrantTime;
  int64_t m_holdTime;
  int m_flags;
};

class CGroupManager {
public:
  static CGroupManager* instance();

  int joinGroup(CAdjustManager* manager, int id);
  // -1 when no group has the id; the last member leaving ends the group.
  int leaveGroup(CAdjustManager* manager, int id);
  CGroup* findGroup(int id);

private:
  CGroupManager() {}
  Infra::CMutex m_mutex;
  std::map<int, CGroup*> m_groups;
};

} // namespace DuzUzorOvazovu
} // namespace Orvex

#endif
