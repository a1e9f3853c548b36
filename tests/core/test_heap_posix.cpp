#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "core/os.h"

// a sanitizer's allocator replaces the C library's heap
#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define GLIBC_HEAP 1
#endif

namespace {

#ifdef GLIBC_HEAP
// the heaps malloc_info lists, one "<heap nr=" each
int heap_count() {
    char* text = nullptr;
    size_t size = 0;
    FILE* f = open_memstream(&text, &size);
    if (!f) return -1;
    malloc_info(0, f);
    fclose(f);
    int n = 0;
    for (std::string s(text, size); s.find("<heap nr=") != std::string::npos; ++n) s.erase(0, s.find("<heap nr=") + 1);
    free(text);
    return n;
}
#endif

// Many threads allocate at the same time, as the server's work threads do:
// without the cap each that meets a busy heap gets a heap of its own.
TEST(OsHeap, ManyThreadsShareTheCappedHeaps) {
#ifndef GLIBC_HEAP
    GTEST_SKIP() << "not the C library's heap";
#else
    Ferrolite::os_tune_heap();
    constexpr int kThreads = 24;
    pthread_barrier_t all;
    pthread_barrier_init(&all, nullptr, kThreads + 1);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&all, &go] {
            while (!go) std::this_thread::yield();
            std::deque<void*> held;
            for (int k = 0; k < 20000; ++k) {
                held.push_back(malloc(64 + k % 2000));
                if (held.size() > 50) {
                    free(held.front());
                    held.pop_front();
                }
            }
            pthread_barrier_wait(&all);  // every thread still holds blocks
            pthread_barrier_wait(&all);  // the heaps were counted
            for (void* p : held) free(p);
        });
    go = true;
    pthread_barrier_wait(&all);
    const int heaps = heap_count();
    pthread_barrier_wait(&all);
    for (auto& t : threads) t.join();
    pthread_barrier_destroy(&all);
    EXPECT_GE(heaps, 1);
    EXPECT_LE(heaps, Ferrolite::os_heap_arenas());
#endif
}

}  // namespace
