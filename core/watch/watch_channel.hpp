// The signal channel between the watcher's handler and the watch worker: an unbounded
// queue of empty messages with one sending and one receiving end. A signal only says
// that something relevant changed; how many are queued does not matter.
//
// Dropping the sender closes the channel: the receiver still takes what is queued, then
// learns that the channel is closed. Sending after the receiver is gone fails quietly.
//
// Beside the signals, a bell (SignalBell, from the receiver) asks the worker only to
// look at the root again, without a rescan: what is known of the root's health changed
// elsewhere. A signal is taken before a look.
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
  // Asks for a look at the root, as the bell does (Received::Look); false when the
  // receiver is gone.
  bool ring() const;

 private:
  std::shared_ptr<SignalChannelState> state_;
};

enum class Received { Signal, Look, TimedOut, Closed };

// Rings the receiver's channel for a look (Received::Look). Copyable; ringing after the
// receiver is gone does nothing.
class SignalBell {
 public:
  explicit SignalBell(std::weak_ptr<SignalChannelState> state) : state_(std::move(state)) {}
  void ring() const;

 private:
  std::weak_ptr<SignalChannelState> state_;
};

class SignalReceiver {
 public:
  explicit SignalReceiver(std::shared_ptr<SignalChannelState> state) : state_(std::move(state)) {}
  SignalReceiver(SignalReceiver&&) noexcept = default;
  SignalReceiver& operator=(SignalReceiver&&) = delete;
  SignalReceiver(const SignalReceiver&) = delete;
  ~SignalReceiver();  // later sends fail

  // Takes one signal, waiting at most `timeout`: Signal, else Look when the bell rang,
  // TimedOut, or Closed once the sender is gone and nothing is queued.
  Received wait_for(std::chrono::milliseconds timeout);
  // Takes every signal already queued, and a look asked for, without waiting; gives how
  // many signals.
  std::size_t drain();
  // The bell of this channel.
  [[nodiscard]] SignalBell bell() const { return SignalBell(state_); }

 private:
  std::shared_ptr<SignalChannelState> state_;
};

[[nodiscard]] std::pair<SignalSender, SignalReceiver> make_signal_channel();

}  // namespace tavro
