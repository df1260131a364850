// A value reachable only while its mutex is held.
#pragma once

#include <mutex>
#include <utility>

namespace pelm::util {

template <class T>
class Locked {
 public:
  // Access to the value for as long as the guard lives.
  class Guard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    T& get() const noexcept { return *value_; }

   private:
    friend class Locked;
    Guard(std::mutex& m, T& value) : lock_(m), value_(&value) {}
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <class... Args>
  explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

  Guard lock() { return Guard(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

}  // namespace pelm::util
