#pragma once
// A process-lifetime singleton that is never destroyed. Only the offload pool is one: its threads
// may be blocked in a call that cannot be cancelled (a read of the terminal) while the static
// destructors run at exit, so the pool they use must outlive every destructor.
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
