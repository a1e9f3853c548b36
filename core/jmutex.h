#pragma once
#include <pthread.h>
#include <cstdint>

// Non-recursive mutex that remembers whether its initialisation succeeded;
// lock and unlock do nothing on one that failed.
class JMutex {
public:
    JMutex() = default;
    virtual ~JMutex();
    JMutex(const JMutex&) = delete;
    JMutex& operator=(const JMutex&) = delete;

    int init();
    int lock();
    int unlock();
    bool is_init() const { return m_init != 0; }

private:
#ifdef _WIN32
    // a critical section (spin count 4000), kept opaque so this header
    // needs no windows.h
    alignas(8) unsigned char m_mutex[40]{};
#else
    pthread_mutex_t m_mutex{};
#endif
    uint8_t m_init{0};
};

// Scoped guards; AutoLock is the thread framework's own, CAutoLock everyone else's.
class CAutoLock {
public:
    explicit CAutoLock(JMutex* m) : m_mutex(m) { if (m_mutex) m_mutex->lock(); }
    explicit CAutoLock(JMutex& m) : CAutoLock(&m) {}
    virtual ~CAutoLock() { if (!m_released && m_mutex) m_mutex->unlock(); }
    CAutoLock(const CAutoLock&) = delete;
    CAutoLock& operator=(const CAutoLock&) = delete;
    void unlock() { if (!m_released) { m_released = 1; if (m_mutex) m_mutex->unlock(); } }

private:
    uint8_t m_released{0};
    JMutex* m_mutex;
};

class AutoLock {
public:
    explicit AutoLock(JMutex* m) : m_mutex(m) { if (m_mutex) m_mutex->lock(); }
    explicit AutoLock(JMutex& m) : AutoLock(&m) {}
    virtual ~AutoLock() { if (!m_released && m_mutex) m_mutex->unlock(); }
    AutoLock(const AutoLock&) = delete;
    AutoLock& operator=(const AutoLock&) = delete;
    void unlock() { if (!m_released) { m_released = 1; if (m_mutex) m_mutex->unlock(); } }

private:
    uint8_t m_released{0};
    JMutex* m_mutex;
};

// Thin wrappers the toolkit offers; nothing in the server relies on them.
class RWLock {
public:
    RWLock() = default;
    virtual ~RWLock();
    int init();
    int read_lock();
    int read_unlock();
    int write_lock();
    int write_unlock();

private:
    pthread_rwlock_t m_lock{};
    uint8_t m_init{0};
};

class SpinApiLock {
public:
    SpinApiLock() { init(); }
    virtual ~SpinApiLock();
    int init();
    int lock();
    int unlock();

private:
    pthread_spinlock_t m_lock{};
    uint8_t m_init{0};
};
