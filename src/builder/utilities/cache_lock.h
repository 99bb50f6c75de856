// The lock of the two process-wide caches: a binary semaphore held for the whole of one operation.
#pragma once

#include <revorav/system.h>

#include <cstdint>

namespace velk {

class CacheLock {
public:
    CacheLock(const GOS_Services* os, GOS_Semaphore* semaphore, uint32_t wait_limit)
        : os_(os), semaphore_(semaphore), held_(GOS_sem_wait(os, semaphore, wait_limit) == GOS_OK) {}
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;
    ~CacheLock() { (void)release(); }

    bool held() const { return held_; }

    // False when the semaphore would not be signalled; the lock is given up either way.
    [[nodiscard]] bool release() {
        if (!held_) return true;
        held_ = false;
        return GOS_sem_signal(os_, semaphore_) == GOS_OK;
    }

private:
    const GOS_Services* os_;
    GOS_Semaphore* semaphore_;
    bool held_;
};

}  // namespace velk
