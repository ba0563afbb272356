/*
 * Holds the frames waiting to be sent and discards the least important when there are too many.
 * Priority frames have a queue of their own and leave first; the others wait in arrival order with
 * a level, where 1 matters most and higher levels depend on lower ones. Both queues count towards
 * m_listLen, in bytes, and m_listSize, while the per-level counters cover normal frames only.
 * Dropping can set m_dropMarker, which makes pushFrame skip later frames whose references are
 * gone. No locking is done here, so callers must serialise access.
 */
#include "DuzUzorOvazovu/FrameList.h"

#include <algorithm>

namespace Orvex {
namespace DuzUzorOvazovu {

CFrameList::CFrameList(int maxSize, const UsrInfo& usrInfo)
    : m_maxSize(maxSize), m_maxLen(3072), m_maxLevel(1), m_dropMarker(0), m_listLen(0), m_listSize(0),
      m_usrInfo(usrInfo) {
  m_levelLen[1] = 0;
  m_levelCount[1] = 0;
  m_levelProtected[1] = 0;
}

CFrameList::~CFrameList() {}

void CFrameList::growLevels(int level) {
  // Every level up to m_maxLevel gets counters, so loops over the levels find no gaps.
  for (int l = m_maxLevel + 1; l <= level; ++l) {
    m_levelLen[l] = 0;
    m_levelCount[l] = 0;
    m_levelProtected[l] = 0;
  }
  if (level > m_maxLevel) {
    m_maxLevel = level;
  }
}

bool CFrameList::isProtected(int level) const {
  auto it = m_levelProtected.find(level);
  return it != m_levelProtected.end() && it->second != 0;
}

int CFrameList::levelCount(int level) const {
  auto it = m_levelCount.find(level);
  return it == m_levelCount.end() ? 0 : it->second;
}

int CFrameList::levelLen(int level) const {
  auto it = m_levelLen.find(level);
  return it == m_levelLen.end() ? 0 : it->second;
}

bool CFrameList::front(MediaFramePtr& frame) const {
  if (m_normal.empty()) {
    return false;
  }
  frame = m_normal.front().frame;
  return true;
}

int CFrameList::pushFrame(const MediaFramePtr& frame) {
  if (!frame) {
    return -1;
  }
  const int level = frame->getLevel();
  const int size = frame->getSize();
  if (level == NAA_PRIORITY_LEVEL) {
    m_priority.push_back(Entry{frame, level, size});
    m_listLen += size;
    m_listSize += 1;
    return 0;
  }
  if (level <= 0) {
    // A frame no queue can take: reported and refused rather than ending the server.
    NAA_LOG("assert invalid frame level[%d]\n", level);
    NAA_LOG("PushFrame, Invalid frame level!\n");
    return -1;
  }
  growLevels(level);
  if (m_dropMarker != 0) {
    const bool prot = isProtected(level);
    // Marker 1 needs its own case, because no level is below 1: only a new level 1 frame ends the
    // gap. With marker 3, levels 3 and up are skipped until a level 1 or 2 frame arrives.
    // Protected levels are queued regardless, and a skipped frame still returns 0.
    if (m_dropMarker == 1) {
      if (level == 1) {
        m_dropMarker = 0;
      } else if (!prot) {
        return 0;
      }
    } else if (level < m_dropMarker) {
      m_dropMarker = 0;
    } else if (!prot) {
      return 0;
    }
  }
  m_levelLen[level] += size;
  m_levelCount[level] += 1;
  m_listLen += size;
  m_listSize += 1;
  m_normal.push_back(Entry{frame, level, size});
  return 0;
}

int CFrameList::popFrame(MediaFramePtr& frame) {
  if (!m_priority.empty()) {
    Entry& e = m_priority.front();
    frame = e.frame;
    m_listLen -= e.size;
    m_listSize -= 1;
    m_priority.pop_front();
    return 0;
  }
  if (m_normal.empty()) {
    return -1;
  }
  Entry& e = m_normal.front();
  frame = e.frame;
  m_levelLen[e.level] -= e.size;
  m_levelCount[e.level] -= 1;
  m_listLen -= e.size;
  m_listSize -= 1;
  m_normal.pop_front();
  return 0;
}

int CFrameList::dropLevel(int level, int count) {
  if (m_normal.empty() || level > m_maxLevel || levelCount(level) <= 0) {
    return 0;
  }
  const int target = std::min(count, levelCount(level));
  if (target <= 0) {
    return 0;
  }
  int chosenOfLevel = 0;
  for (Queue::iterator it = m_normal.begin(); it != m_normal.end(); ++it) {
    // Frames are taken from the oldest end. With levels 1 3 3 2 3, dropLevel(3, 1) picks the first
    // 3 and the 3 behind it, stops at the 2 and leaves 1 2 3, so it can remove more than count.
    if (it->level != level) {
      continue;
    }
    m_chosen.push_back(it);
    if (++chosenOfLevel < target) {
      continue;
    }
    if (level > 1) {
      // The frames after the last one chosen depend on it up to the next frame of a lower level.
      Queue::iterator next = it;
      for (++next; next != m_normal.end() && next->level >= level; ++next) {
        m_chosen.push_back(next);
      }
      if (next != m_normal.end()) {
        m_dropMarker = m_dropMarker < level ? m_dropMarker : 0;
      } else {
        // The run reached the end of the queue, so frames still to be pushed may depend on the
        // dropped ones.
        m_dropMarker = level;
      }
    } else if (chosenOfLevel == levelCount(1)) {
      m_dropMarker = 1;
    }
    break;
  }
  const int removed = static_cast<int>(m_chosen.size());
  for (Queue::iterator it : m_chosen) {
    m_levelLen[it->level] -= it->size;
    m_levelCount[it->level] -= 1;
    m_listLen -= it->size;
    m_listSize -= 1;
    // Relies on Queue keeping its other iterators valid when an element is erased, as the rest of
    // m_chosen is still to be used.
    m_normal.erase(it);
  }
  m_chosen.clear();
  return removed;
}

int CFrameList::dropFrame(int count) {
  int wanted = count;
  int total = 0;
  // The first pass spares protected levels; the second takes them if frames are still wanted. Each
  // pass starts at the highest level, and the total may exceed count.
  for (int pass = 0; pass < 2; ++pass) {
    const bool protectedPass = pass == 1;
    for (int level = m_maxLevel; level >= 1; --level) {
      if (isProtected(level) != protectedPass) {
        continue;
      }
      int removed = dropLevel(level, wanted);
      wanted -= removed;
      total += removed;
      NAA_LOG("dropFrame count:%d, level:%d, listSize:%d\n", removed, level, m_listSize);
      if (wanted <= 0) {
        return total;
      }
    }
  }
  return total;
}

bool CFrameList::over(int maxFrames, int64_t maxBytes) const {
  return m_listLen >= maxBytes || m_listSize >= maxFrames;
}

void CFrameList::spillLevels(bool protectedPass, int maxFrames, int64_t maxBytes) {
  for (int level = m_maxLevel; level >= 1; --level) {
    int calls = 0;
    if (isProtected(level) == protectedPass) {
      // Ends for certain, as dropLevel removes at least one frame whenever the level has any.
      while (over(maxFrames, maxBytes) && levelCount(level) > 0) {
        dropLevel(level, 1);
        ++calls;
      }
    }
    NAA_LOG("dropFrame count:%d, level:%d, listSize:%d,maxSize:%d, listLen:%d, maxLen:%d\n", calls, level,
            m_listSize, m_maxSize, m_listLen, m_maxLen);
  }
}

int CFrameList::clearSpill(int maxFrames, int maxKB, bool dropPriority) {
  const int64_t maxBytes = int64_t(maxKB) * 1024;
  if (!over(maxFrames, maxBytes)) {
    return 0;
  }
  spillLevels(false, maxFrames, maxBytes);
  spillLevels(true, maxFrames, maxBytes);
  if (dropPriority) {
    int dropped = 0;
    while (over(maxFrames, maxBytes) && !m_priority.empty()) {
      m_listLen -= m_priority.front().size;
      m_listSize -= 1;
      m_priority.pop_front();
      ++dropped;
    }
    NAA_LOG("drop priority Frame count:%d, listSize:%d,maxSize:%d, listLen:%d, maxLen:%d\n", dropped,
            m_listSize, m_maxSize, m_listLen, m_maxLen);
  }
  // Reaching a limit already counts as over. With maxKB at 0 or less even an empty list is over,
  // so everything that may be dropped goes and the result is still -1.
  return over(maxFrames, maxBytes) ? -1 : 0;
}

void CFrameList::protectLevel(int level) {
  if (level < 1) {
    return;
  }
  growLevels(level);
  m_levelProtected[level] = 1;
}

void CFrameList::clear() {
  m_normal.clear();
  m_priority.clear();
  for (int level = 1; level <= m_maxLevel; ++level) {
    m_levelLen[level] = 0;
    m_levelCount[level] = 0;
    // Protection is lifted too; call protectLevel again if it is still wanted.
    m_levelProtected[level] = 0;
  }
  m_listLen = 0;
  m_listSize = 0;
}

} // namespace DuzUzorOvazovu
} // namespace Orvex
