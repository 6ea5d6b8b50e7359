#pragma once
// Waits (bounded) until a condition holds; the bound only keeps a broken build from hanging.

#include <chrono>
#include <thread>

namespace ZcTest {

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace ZcTest
