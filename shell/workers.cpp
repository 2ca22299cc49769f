#include "shell/workers.hpp"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <utility>

#include "core/ask/ask.hpp"
#include "core/index/scan.hpp"

namespace tavro::shell {

namespace {

std::string current_exception_text(std::string_view job) {
  try {
    throw;
  } catch (const std::exception& error) {
    return fmt::format("{}: {}", worker_failed_text(job), error.what());
  } catch (...) {
    return worker_failed_text(job);
  }
}

}  // namespace

std::string worker_failed_text(std::string_view job) {
  return fmt::format("jobbet {} avbröts", job);
}

void ask_worker(std::shared_ptr<AppHandle> app, std::shared_ptr<Service> svc, std::string question,
                std::vector<HistoryTurn> history) noexcept {
  try {
    const AskRequest request{std::move(question), std::move(history)};
    {
      AnswerEvent event;
      try {
        auto outcome = ask_question(*svc, request, EventSink(app));
        if (outcome) {
          event = std::move(*outcome);
        } else {
          event = std::unexpected(display_service_error(outcome.error()));
        }
      } catch (...) {
        // The page waits for this event to leave its asking state.
        event = std::unexpected(current_exception_text("ask"));
      }
      emit_answer_event(app.get(), event);
    }
    // The memory step does not depend on how the answer went; its outcome is dropped.
    (void)learn_from_question(*svc, request, unix_ms(std::chrono::system_clock::now()));
  } catch (...) {
    // Learning is silent by design, and the answer has been sent already.
  }
}

void rescan_worker(std::shared_ptr<AppHandle> app, std::shared_ptr<Service> svc) noexcept {
  try {
    JobFinishedEvent finished;
    try {
      auto outcome = scan_and_index(*svc, EventSink(app));
      if (!outcome) finished = display_service_error(outcome.error());
    } catch (...) {
      finished = current_exception_text("rescan");
    }
    emit_job_finished_event(app.get(), finished);
  } catch (...) {
    // Emitting failed; the job is not repeated.
  }
}

}  // namespace tavro::shell
