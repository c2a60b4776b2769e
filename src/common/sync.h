// Scoped locking of the engine's POSIX mutexes.
#pragma once

#include <pthread.h>

namespace kw {

// Tag of a ScopedLock that takes over a mutex already locked (by a trylock).
struct AdoptLockTag {};
inline constexpr AdoptLockTag kAdoptLock{};

// Holds a pthread mutex for the scope; unlock() releases it early.
class ScopedLock {
public:
    explicit ScopedLock(pthread_mutex_t &m) : m_(&m) { pthread_mutex_lock(m_); }
    ScopedLock(pthread_mutex_t &m, AdoptLockTag) : m_(&m) {}
    // Holds `m` when it is not null (a lock that only some callers need).
    explicit ScopedLock(pthread_mutex_t *m) : m_(m) {
        if (m_) pthread_mutex_lock(m_);
    }
    ~ScopedLock() { unlock(); }
    void unlock() {
        if (m_) pthread_mutex_unlock(m_);
        m_ = nullptr;
    }
    ScopedLock(const ScopedLock &) = delete;
    ScopedLock &operator=(const ScopedLock &) = delete;

private:
    pthread_mutex_t *m_;
};

}  // namespace kw
