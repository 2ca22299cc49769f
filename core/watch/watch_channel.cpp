/*
 * Implements the channel as one mutex-guarded state shared by both ends: sends raise a counter,
 * the bell and ring set a look flag, and each end's destructor sets its own flag. Every change is
 * followed by notify_all on one condition variable, and the receiver checks the counter, then
 * look, then closed.
 */
#include "core/watch/watch_channel.hpp"

#include <condition_variable>
#include <mutex>

namespace tavro {

struct SignalChannelState {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t queued = 0;      // guarded by mutex
  bool look = false;           // guarded by mutex: the bell rang
  bool closed = false;         // guarded by mutex: the sender is gone
  bool receiver_gone = false;  // guarded by mutex
};

SignalSender::~SignalSender() {
  if (!state_) return;  // moved from
  {
    const std::lock_guard lock(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_all();
}

bool SignalSender::send() const {
  {
    const std::lock_guard lock(state_->mutex);
    if (state_->receiver_gone) return false;
    ++state_->queued;
  }
  // Notifying after the lock is released lets the woken receiver take the mutex at once.
  state_->changed.notify_all();
  return true;
}

namespace {

bool ask_look(SignalChannelState& state) {
  {
    const std::lock_guard lock(state.mutex);
    if (state.receiver_gone) return false;
    state.look = true;
  }
  state.changed.notify_all();
  return true;
}

}  // namespace

bool SignalSender::ring() const { return ask_look(*state_); }

void SignalBell::ring() const {
  // Once both ends are gone, lock() gives null and nothing happens; while the sender alone
  // remains, ask_look sees receiver_gone and sets nothing.
  if (const std::shared_ptr<SignalChannelState> state = state_.lock()) ask_look(*state);
}

SignalReceiver::~SignalReceiver() {
  if (!state_) return;
  const std::lock_guard lock(state_->mutex);
  state_->receiver_gone = true;
}

Received SignalReceiver::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // The predicate is checked under the lock before any waiting, so a signal queued earlier is
  // taken at once, and spurious wakeups are ignored.
  const bool woken = state_->changed.wait_for(
      lock, timeout, [this] { return state_->queued > 0 || state_->look || state_->closed; });
  if (!woken) return Received::TimedOut;
  if (state_->queued > 0) {
    --state_->queued;
    return Received::Signal;
  }
  if (std::exchange(state_->look, false)) return Received::Look;
  return Received::Closed;
}

std::size_t SignalReceiver::drain() {
  const std::lock_guard lock(state_->mutex);
  state_->look = false;
  return std::exchange(state_->queued, 0);
}

std::pair<SignalSender, SignalReceiver> make_signal_channel() {
  auto state = std::make_shared<SignalChannelState>();
  return {SignalSender(state), SignalReceiver(state)};
}

}  // namespace tavro
