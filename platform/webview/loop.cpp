// The queue into the main loop, and the pace at which events reach the page.
//
// Work posted from any thread waits in one queue and runs on the GTK thread in the
// order it was posted. Events for the page go in the same queue; each run of them goes
// to the page as one script, no sooner than a frame after the last and only once the
// page has run that one (runtime.hpp says why). The program's end alone jumps the queue.
#include <algorithm>
#include <cstdint>
#include <exception>

#include "platform/webview/detail/runtime.hpp"

namespace tavro::platform::webview::detail {

namespace {

gboolean drain_source(gpointer data) {
  (*static_cast<std::shared_ptr<Loop>*>(data))->drain();
  return G_SOURCE_REMOVE;
}

void drop_loop_ref(gpointer data) { delete static_cast<std::shared_ptr<Loop>*>(data); }

}  // namespace

bool Loop::post(std::function<void()> task) { return push(Task{std::move(task), {}}); }

bool Loop::post_event(std::string script) { return push(Task{{}, std::move(script)}); }

void Loop::post_first(std::function<void()> task) {
  struct First {
    std::shared_ptr<Loop> loop;
    std::function<void()> task;
  };
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_HIGH);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        auto& first = *static_cast<First*>(data);
        bool closed = false;
        {
          std::lock_guard lock(first.loop->mutex_);
          closed = first.loop->closed_;
        }
        if (!closed) {
          try {
            first.task();
          } catch (...) {
            // As for queued tasks: nothing unwinds through GLib.
          }
        }
        return G_SOURCE_REMOVE;
      },
      new First{shared_from_this(), std::move(task)},
      [](gpointer data) { delete static_cast<First*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

bool Loop::push(Task task) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    tasks_.push_back(std::move(task));
    wake = !scheduled_;
    scheduled_ = true;
  }
  if (wake) {
    // The source keeps the loop alive until it has run. Idle priority, below input and
    // redrawing, so a stream of events never holds the window up.
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT_IDLE);
    g_source_set_callback(source, drain_source, new std::shared_ptr<Loop>(shared_from_this()),
                          drop_loop_ref);
    g_source_attach(source, nullptr);
    g_source_unref(source);
  }
  return true;
}

void Loop::drain() {
  cancel_wake();
  std::deque<Task> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
    scheduled_ = false;
  }
  while (!batch.empty()) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
    }
    if (!batch.front().work) {
      const auto now = Clock::now();
      if (awaited_since_ && now - *awaited_since_ < EVENT_STALL) {
        // events_ran drains again; the timer only ends the wait for a page that hangs.
        return hold(std::move(batch), *awaited_since_ + EVENT_STALL);
      }
      if (now - last_sent_ < EVENT_FRAME) return hold(std::move(batch), last_sent_ + EVENT_FRAME);
      std::string script;
      while (!batch.empty() && !batch.front().work) {
        script += batch.front().event;
        batch.pop_front();
      }
      send_events(std::move(script));
      continue;
    }
    auto task = std::move(batch.front().work);
    batch.pop_front();
    try {
      task();
    } catch (...) {
      // A task's failure must not unwind through GLib; the task's owner reports it.
    }
  }
}

void Loop::send_events(std::string script) {
  const std::uint64_t id = ++scripts_sent_;
  const bool sent = runtime_->run_events(script, [weak = weak_from_this(), id] {
    if (auto loop = weak.lock()) loop->events_ran(id);
  });
  // Without a page the events are dropped and nothing is awaited.
  if (!sent) return;
  awaited_since_ = Clock::now();
  last_sent_ = *awaited_since_;
}

void Loop::events_ran(std::uint64_t script) {
  // An answer for a script of a page that is gone, or one given up as stalled, is late.
  if (script != scripts_sent_ || !awaited_since_) return;
  awaited_since_.reset();
  // Events held for this answer go now, or a frame after the last script.
  if (wake_ != 0) drain();
}

void Loop::hold(std::deque<Task> rest, Clock::time_point until) {
  {
    std::lock_guard lock(mutex_);
    // What was posted meanwhile comes after what is held.
    for (auto& task : tasks_) rest.push_back(std::move(task));
    tasks_ = std::move(rest);
    // No idle drain for later posts: the wake below, or the page's answer, drains.
    scheduled_ = true;
  }
  wake_at(until);
}

gboolean Loop::woken(gpointer data) {
  auto& loop = *static_cast<std::shared_ptr<Loop>*>(data);
  loop->wake_ = 0;
  // A script the page has not answered by now is given up on: a hung page must not stop
  // replies, dispatched work or the program's exit.
  if (loop->awaited_since_ && Clock::now() - *loop->awaited_since_ >= EVENT_STALL)
    loop->awaited_since_.reset();
  loop->drain();
  return G_SOURCE_REMOVE;
}

void Loop::wake_at(Clock::time_point when) {
  cancel_wake();
  const auto wait = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
  GSource* source =
      g_timeout_source_new(static_cast<guint>(std::max<std::int64_t>(0, wait.count())));
  g_source_set_priority(source, G_PRIORITY_DEFAULT_IDLE);
  g_source_set_callback(source, woken, new std::shared_ptr<Loop>(shared_from_this()),
                        drop_loop_ref);
  wake_ = g_source_attach(source, nullptr);
  g_source_unref(source);
}

void Loop::cancel_wake() {
  if (wake_ == 0) return;
  g_source_remove(wake_);
  wake_ = 0;
}

void Loop::page_gone() {
  awaited_since_.reset();
  // What waited for that page's answer runs at once (its events are dropped).
  if (wake_ != 0) wake_at(Clock::now());
}

void Loop::close() {
  cancel_wake();
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }
  // Destroyed outside the lock: a task may hold a Reply whose destructor posts.
}

}  // namespace tavro::platform::webview::detail
