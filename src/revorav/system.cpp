/*
 * Routes semaphore and counter calls through a table of function pointers, and supplies a default
 * table built on std::mutex and an atomic counter. The GOS_sem wrappers check the table, its entry
 * and the semaphore before they call through. With the default table a semaphore must be created
 * before it is waited on or signalled, and destroyed last, because the mutex lives inside the
 * caller's own storage.
 */
#include <revorav/system.h>

#include <atomic>
#include <mutex>
#include <new>

namespace {

static_assert(sizeof(std::mutex) <= sizeof(GOS_Semaphore) && alignof(std::mutex) <= alignof(GOS_Semaphore));

// Valid only between create_mutex and destroy_mutex, while a mutex object exists in the storage.
std::mutex& mutex_of(GOS_Semaphore* semaphore) {
    return *std::launder(reinterpret_cast<std::mutex*>(semaphore->storage));
}

int create_mutex(const char*, GOS_Semaphore* semaphore) {
    new (semaphore->storage) std::mutex;
    return GOS_OK;
}

// The limit is ignored: the call blocks until the mutex is free. A thread must not wait again on a
// mutex it already holds.
int lock_mutex(GOS_Semaphore* semaphore, uint32_t) {
    mutex_of(semaphore).lock();
    return GOS_OK;
}

int unlock_mutex(GOS_Semaphore* semaphore) {
    mutex_of(semaphore).unlock();
    return GOS_OK;
}

int destroy_mutex(GOS_Semaphore* semaphore) {
    mutex_of(semaphore).~mutex();
    return GOS_OK;
}

// The top bit is set in each number, so the first is 0x80000000 and numbers repeat after 2^31
// calls. Relaxed order is enough because the counter guards no other data.
uint32_t next_number() {
    static std::atomic<uint32_t> counter;
    return counter.fetch_add(1, std::memory_order_relaxed) | 1u << 31;
}

constexpr GOS_Services kDefaultServices{create_mutex, lock_mutex, unlock_mutex, destroy_mutex, next_number};

}  // namespace

const GOS_Services* GOS_default_services() {
    return &kDefaultServices;
}

// Services without the call asked for, or no semaphore, fail as the call would.
int GOS_sem_create(const GOS_Services* os, const char* name, GOS_Semaphore* semaphore) {
    return os && os->sem_create && semaphore ? os->sem_create(name, semaphore) : GOS_FAILED;
}

int GOS_sem_wait(const GOS_Services* os, GOS_Semaphore* semaphore, uint32_t limit) {
    return os && os->sem_wait && semaphore ? os->sem_wait(semaphore, limit) : GOS_FAILED;
}

int GOS_sem_signal(const GOS_Services* os, GOS_Semaphore* semaphore) {
    return os && os->sem_signal && semaphore ? os->sem_signal(semaphore) : GOS_FAILED;
}

int GOS_sem_destroy(const GOS_Services* os, GOS_Semaphore* semaphore) {
    return os && os->sem_destroy && semaphore ? os->sem_destroy(semaphore) : GOS_FAILED;
}

// Without services the counter still differs from call to call: the library's own takes over.
uint32_t GOS_global_counter(const GOS_Services* os) {
    const GOS_Services* services = os && os->global_counter ? os : &kDefaultServices;
    return services->global_counter();
}
