// The signal channel between the watcher's handler and the watch worker: an unbounded
// queue of empty messages with one sending and one receiving end. A signal only says
// that something relevant changed; how many are queued does not matter.
//
// Dropping the sender closes the channel: the receiver still takes what is queued, then
// learns that the channel is closed. Sending after the receiver is gone fails quietly.
//
// Threads: each end belongs to one thread at a time; the two ends may be used from two
// threads at once. Both are move-only and share the channel, which lives while either
// end does.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <utility>

namespace tavro {

struct SignalChannelState;

class SignalSender {
 public:
  explicit SignalSender(std::shared_ptr<SignalChannelState> state) : state_(std::move(state)) {}
  SignalSender(SignalSender&&) noexcept = default;
  SignalSender& operator=(SignalSender&&) = delete;
  SignalSender(const SignalSender&) = delete;
  ~SignalSender();  // closes the channel

  // Queues one signal; false when the receiver is gone.
  bool send() const;

 private:
  std::shared_ptr<SignalChannelState> state_;
};

enum class Received { Signal, TimedOut, Closed };

class SignalReceiver {
 public:
  explicit SignalReceiver(std::shared_ptr<SignalChannelState> state) : state_(std::move(state)) {}
  SignalReceiver(SignalReceiver&&) noexcept = default;
  SignalReceiver& operator=(SignalReceiver&&) = delete;
  SignalReceiver(const SignalReceiver&) = delete;
  ~SignalReceiver();  // later sends fail

  // Takes one signal, waiting at most `timeout`: Signal, TimedOut, or Closed once the
  // sender is gone and nothing is queued.
  Received wait_for(std::chrono::milliseconds timeout);
  // Takes every signal already queued without waiting; gives how many.
  std::size_t drain();

 private:
  std::shared_ptr<SignalChannelState> state_;
};

[[nodiscard]] std::pair<SignalSender, SignalReceiver> make_signal_channel();

}  // namespace tavro
