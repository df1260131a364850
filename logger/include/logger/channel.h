#pragma once
// A bounded first-in first-out queue with many senders and one receiver.
//
// All slots are reserved when the channel is made (uninitialised, so untouched
// pages cost no memory until used). Senders may wait for room (send), wait until
// a deadline (send_until: Full when there is still no room then) or not wait at
// all (try_send); the receiver may wait with a deadline (recv_until) or not
// (try_recv). The channel is disconnected for the receiver once every Sender is
// gone and the queue is empty, and for senders once the Receiver is gone.
//
// Sender copies share one channel and may be used from any threads; the Receiver
// is used by one thread.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>
#include <variant>

namespace kavo_logger {

enum class SendStatus { Sent, Full, Disconnected };
enum class RecvStatus { Received, Empty, Timeout, Disconnected };

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity)
      : capacity_(capacity == 0 ? 1 : capacity), slots_(std::allocator<T>().allocate(capacity_)) {}
  ~Channel() {
    while (count_ > 0) pop();
    std::allocator<T>().deallocate(slots_, capacity_);
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  SendStatus try_send(T&& value) {
    std::unique_lock lock(mutex_);
    if (!receiver_alive_) return SendStatus::Disconnected;
    if (count_ == capacity_) return SendStatus::Full;
    push(std::move(value));
    const bool wake = receiver_waiting_;
    lock.unlock();
    if (wake) not_empty_.notify_one();
    return SendStatus::Sent;
  }

  SendStatus send(T&& value) {
    std::unique_lock lock(mutex_);
    ++senders_waiting_;
    not_full_.wait(lock, [&] { return !receiver_alive_ || count_ < capacity_; });
    --senders_waiting_;
    if (!receiver_alive_) return SendStatus::Disconnected;
    push(std::move(value));
    const bool wake = receiver_waiting_;
    lock.unlock();
    if (wake) not_empty_.notify_one();
    return SendStatus::Sent;
  }

  // As send, but gives up at `deadline` with Full; `value` is then left as it was.
  template <class Clock, class Duration>
  SendStatus send_until(T&& value, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mutex_);
    ++senders_waiting_;
    const bool room = not_full_.wait_until(lock, deadline, [&] { return !receiver_alive_ || count_ < capacity_; });
    --senders_waiting_;
    if (!receiver_alive_) return SendStatus::Disconnected;
    if (!room) return SendStatus::Full;
    push(std::move(value));
    const bool wake = receiver_waiting_;
    lock.unlock();
    if (wake) not_empty_.notify_one();
    return SendStatus::Sent;
  }

  // Waits until `deadline` at the latest; Timeout when nothing came.
  template <class Clock, class Duration>
  RecvStatus recv_until(T& out, std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mutex_);
    while (count_ == 0) {
      if (senders_.load(std::memory_order_acquire) == 0) return RecvStatus::Disconnected;
      receiver_waiting_ = true;
      const auto status = not_empty_.wait_until(lock, deadline);
      receiver_waiting_ = false;
      if (status == std::cv_status::timeout && count_ == 0) {
        return senders_.load(std::memory_order_acquire) == 0 ? RecvStatus::Disconnected : RecvStatus::Timeout;
      }
    }
    take(out, lock);
    return RecvStatus::Received;
  }

  RecvStatus try_recv(T& out) {
    std::unique_lock lock(mutex_);
    if (count_ == 0) {
      return senders_.load(std::memory_order_acquire) == 0 ? RecvStatus::Disconnected : RecvStatus::Empty;
    }
    take(out, lock);
    return RecvStatus::Received;
  }

  void add_sender() { senders_.fetch_add(1, std::memory_order_relaxed); }
  void remove_sender() {
    if (senders_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      // Taking the lock orders this against a receiver between its check and its wait.
      std::lock_guard lock(mutex_);
      not_empty_.notify_all();
    }
  }
  void close_receiver() {
    {
      std::lock_guard lock(mutex_);
      receiver_alive_ = false;
    }
    not_full_.notify_all();
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  void push(T&& value) {
    std::size_t tail = head_ + count_;
    if (tail >= capacity_) tail -= capacity_;
    ::new (static_cast<void*>(slots_ + tail)) T(std::move(value));
    ++count_;
  }
  T pop() {
    T value = std::move(slots_[head_]);
    slots_[head_].~T();
    if (++head_ == capacity_) head_ = 0;
    --count_;
    return value;
  }
  void take(T& out, std::unique_lock<std::mutex>& lock) {
    out = pop();
    const bool wake = senders_waiting_ > 0;
    lock.unlock();
    if (wake) not_full_.notify_one();
  }

  const std::size_t capacity_;
  T* slots_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::atomic<std::size_t> senders_{0};
  std::size_t senders_waiting_ = 0;
  bool receiver_waiting_ = false;
  bool receiver_alive_ = true;
};

// The sending end; copies count as separate senders.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) { channel_->add_sender(); }
  Sender(const Sender& other) : channel_(other.channel_) { channel_->add_sender(); }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(channel_, other.channel_);
    return *this;
  }
  ~Sender() {
    if (channel_) channel_->remove_sender();
  }

  SendStatus try_send(T value) const { return channel_->try_send(std::move(value)); }
  SendStatus send(T value) const { return channel_->send(std::move(value)); }
  template <class Clock, class Duration>
  SendStatus send_until(T value, std::chrono::time_point<Clock, Duration> deadline) const {
    return channel_->send_until(std::move(value), deadline);
  }
  // Messages waiting for the receiver.
  std::size_t queued() const { return channel_->size(); }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

// The receiving end; dropping it makes every later send fail.
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      if (channel_) channel_->close_receiver();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~Receiver() {
    if (channel_) channel_->close_receiver();
  }

  template <class Clock, class Duration>
  RecvStatus recv_until(T& out, std::chrono::time_point<Clock, Duration> deadline) {
    return channel_->recv_until(out, deadline);
  }
  RecvStatus try_recv(T& out) { return channel_->try_recv(out); }

 private:
  std::shared_ptr<Channel<T>> channel_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto channel = std::make_shared<Channel<T>>(capacity);
  return {Sender<T>(channel), Receiver<T>(channel)};
}

}  // namespace kavo_logger
