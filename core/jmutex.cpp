/*
 * Wraps the platform's locks so that lock and unlock calls on an object that was not initialised
 * return an error without touching the lock. m_init records a successful init and tells the
 * destructor whether there is something to destroy. It is a plain field, so init must finish
 * before other threads use the object.
 */
#include "core/jmutex.h"
#ifdef _WIN32
#include "core/platform.h"
#endif

#ifdef _WIN32
namespace {
// The header reserves opaque storage; the build stops if a critical section would not fit.
static_assert(sizeof(CRITICAL_SECTION) <= 40 && alignof(CRITICAL_SECTION) <= 8, "JMutex storage");
CRITICAL_SECTION* section(unsigned char* storage) { return reinterpret_cast<CRITICAL_SECTION*>(storage); }
}  // namespace

JMutex::~JMutex() {
    if (m_init) DeleteCriticalSection(section(m_mutex));
}

int JMutex::init() {
    // Repeating init succeeds and keeps the existing lock, which may be in use.
    if (m_init) return 0;
    if (!InitializeCriticalSectionAndSpinCount(section(m_mutex), 4000)) return -1;
    m_init = 1;
    return 0;
}

int JMutex::lock() {
    if (!m_init) return -1;
    EnterCriticalSection(section(m_mutex));
    return 0;
}

int JMutex::unlock() {
    if (!m_init) return -1;
    LeaveCriticalSection(section(m_mutex));
    return 0;
}
#else
JMutex::~JMutex() {
    if (m_init) pthread_mutex_destroy(&m_mutex);
}

int JMutex::init() {
    // As on Windows, a repeated init leaves the live mutex alone.
    if (m_init) return 0;
    if (pthread_mutex_init(&m_mutex, nullptr) != 0) return -1;
    m_init = 1;
    return 0;
}

int JMutex::lock() {
    if (!m_init) return -1;
    return pthread_mutex_lock(&m_mutex) == 0 ? 0 : -1;
}

int JMutex::unlock() {
    if (!m_init) return -1;
    return pthread_mutex_unlock(&m_mutex) == 0 ? 0 : -1;
}
#endif

RWLock::~RWLock() {
    if (m_init) pthread_rwlock_destroy(&m_lock);
}

int RWLock::init() {
    // Unlike JMutex, a second init is refused with -1; -3 means that creation failed.
    if (m_init) return -1;
    if (pthread_rwlock_init(&m_lock, nullptr) != 0) return -3;
    m_init = 1;
    return 0;
}

int RWLock::read_lock() { if (!m_init) return -2; pthread_rwlock_rdlock(&m_lock); return 0; }
int RWLock::read_unlock() { if (!m_init) return -2; pthread_rwlock_unlock(&m_lock); return 0; }
int RWLock::write_lock() { if (!m_init) return -2; pthread_rwlock_wrlock(&m_lock); return 0; }
int RWLock::write_unlock() { if (!m_init) return -2; pthread_rwlock_unlock(&m_lock); return 0; }

SpinApiLock::~SpinApiLock() {
    if (m_init) pthread_spin_destroy(&m_lock);
}

int SpinApiLock::init() {
    // The constructor has already called init, so a further call gets -1 unless that first attempt
    // failed.
    if (m_init) return -1;
    if (pthread_spin_init(&m_lock, PTHREAD_PROCESS_PRIVATE) != 0) return -3;
    m_init = 1;
    return 0;
}

int SpinApiLock::lock() { if (!m_init) return -2; pthread_spin_lock(&m_lock); return 0; }
int SpinApiLock::unlock() { if (!m_init) return -2; pthread_spin_unlock(&m_lock); return 0; }
