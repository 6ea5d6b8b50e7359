#pragma once
// Process-lifetime singletons that are never destroyed: the pools' threads may still be
// running (or blocked in a system call) while static destructors run at exit, so the
// objects they use must outlive every destructor.
#include <new>
#include <utility>

namespace Halvorn::Client::Util::detail {

template <class T>
class Immortal {
 public:
  template <class... Args>
  explicit Immortal(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
  ~Immortal() = default;  // deliberately leaves the object alive

  T& Get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace Halvorn::Client::Util::detail
