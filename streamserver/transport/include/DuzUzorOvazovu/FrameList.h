// The queue of one sending channel: frames in arrival order, counted per priority level, shrunk by
// dropping the least important frames together with the frames that depend on them.
#ifndef ORVEX_DUZUZOROVAZOVU_FRAMELIST_H
#define ORVEX_DUZUZOROVAZOVU_FRAMELIST_H

#include <list>
#include <map>
#include <vector>

#include "DuzUzorOvazovu/Defs.h"

namespace Orvex {
namespace DuzUzorOvazovu {

// Level 1 is the most important (key frames); a frame of level L depends on the frames of lower
// levels before it. NAA_PRIORITY_LEVEL frames wait in a list of their own. No lock: the owning
// policy serialises every call.
class CFrameList {
public:
  CFrameList(int maxSize, const UsrInfo& usrInfo);
  ~CFrameList();
  CFrameList(const CFrameList&) = delete;
  CFrameList& operator=(const CFrameList&) = delete;

  // Queues the frame or discards it by the drop marker: 0 in both cases; -1 for a level that no
  // queue takes (0, or negative other than the priority level), which leaves the list unchanged.
  int pushFrame(const MediaFramePtr& frame);
  // Priority frames first, then the oldest normal frame; -1 when both lists are empty.
  int popFrame(MediaFramePtr& frame);
  // Drops until fewer than maxFrames frames and fewer than maxKB kilobytes are queued; -1 when that
  // could not be reached (what was dropped stays dropped).
  int clearSpill(int maxFrames, int maxKB, bool dropPriority);
  // Drops about count frames, least important level first; the number removed.
  int dropFrame(int count);
  // Drops up to count frames of one level and the frames that depend on them; the number removed.
  int dropLevel(int level, int count);
  // A protected level is dropped only after all unprotected ones and never discarded by the marker.
  void protectLevel(int level);
  void clear();

  int listSize() const { return m_listSize; }
  int listLen() const { return m_listLen; }
  int maxSize() const { return m_maxSize; }
  int maxLen() const { return m_maxLen; }
  void setMaxSize(int maxSize) { m_maxSize = maxSize; }
  void setMaxLen(int maxLenKB) { m_maxLen = maxLenKB; }
  int maxLevel() const { return m_maxLevel; }
  // 0 off; else the level from which incoming frames are discarded.
  int dropMarker() const { return m_dropMarker; }
  int levelCount(int level) const;
  int levelLen(int level) const;
  int priorityCount() const { return static_cast<int>(m_priority.size()); }
  // The oldest frame of the normal list; false when there is none.
  bool front(MediaFramePtr& frame) const;

private:
  // Level and size as they were at push time, so the counters stay right whatever the frame does.
  struct Entry {
    MediaFramePtr frame;
    int level;
    int size;
  };
  typedef std::list<Entry> Queue;

  void growLevels(int level);
  bool isProtected(int level) const;
  bool over(int maxFrames, int64_t maxBytes) const;
  // One pass of clearSpill over the protected or the unprotected levels.
  void spillLevels(bool protectedPass, int maxFrames, int64_t maxBytes);

  int m_maxSize;
  int m_maxLen;
  int m_maxLevel;
  int m_dropMarker;
  int m_listLen;
  int m_listSize;
  std::map<int, int> m_levelLen;
  std::map<int, int> m_levelCount;
  std::map<int, int> m_levelProtected;
  Queue m_normal;
  Queue m_priority;
  std::vector<Queue::iterator> m_chosen;
  UsrInfo m_usrInfo;
};

} // namespace DuzUzorOvazovu
} // namespace Orvex

#endif
