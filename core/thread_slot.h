#pragma once
// Per-thread objects that own memory or handles.
//
// mingw's emulated thread-locals free a thread's storage from a thread-exit
// key destructor that may run before the destructors of the objects living
// in it, which then free pointers read from released memory. There the
// object lives on the heap, deleted by a thread key of its own, and only a
// trivially destructible pointer is thread-local. Elsewhere it is a plain
// thread_local.
//
// Each call site names a distinct Tag (a local struct), so two sites asking
// for the same type get two objects. The arguments are used by the first
// call of each thread only.
#include <utility>
#ifdef _WIN32
#include <pthread.h>
#endif

namespace Ferrolite {

template <class T, class Tag, class... Args>
T& thread_slot(Args&&... args) {
#ifdef _WIN32
    struct key_holder {
        pthread_key_t key{};
        bool ok{false};
        key_holder() { ok = pthread_key_create(&key, [](void* p) { delete static_cast<T*>(p); }) == 0; }
    };
    static key_holder holder;
    thread_local T* cached = nullptr;
    if (!cached) {
        cached = new T(std::forward<Args>(args)...);
        // without a key the object stays for the process: a leak, not a crash
        if (holder.ok) pthread_setspecific(holder.key, cached);
    }
    return *cached;
#else
    thread_local T value(std::forward<Args>(args)...);
    return value;
#endif
}

}  // namespace Ferrolite
