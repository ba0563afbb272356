// The one lock of the recorder disk file system: the caller's lock and unlock hooks (re-entrant
// for their holder), taken for the length of a scope; nothing when no hooks are registered.
#ifndef VIDREL_RECORDERDISK_QZLOCK_H
#define VIDREL_RECORDERDISK_QZLOCK_H

#include "disk/driver.h"

namespace Vidrel {
namespace qzfs {

class QzLock
{
public:
    QzLock() : m_unlock(qz_callbacks().unlock)
    {
        if (qz_callbacks().lock && m_unlock)
            qz_callbacks().lock();
        else
            m_unlock = nullptr;
    }
    ~QzLock()
    {
        if (m_unlock)
            m_unlock();
    }
    QzLock(const QzLock&) = delete;
    QzLock& operator=(const QzLock&) = delete;

private:
    void (*m_unlock)();
};

} // namespace qzfs
} // namespace Vidrel

#endif
