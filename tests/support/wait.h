#pragma once
// Polls a condition until it holds or the time runs out.
#include <chrono>
#include <thread>

namespace test_support {

template <class Pred>
bool wait_until(Pred p, int ms = 3000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!p()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace test_support
