// The ask and rescan workers: the jobs behind the page's `ask` and `rescan`, each run
// once on a thread of its own that the router starts and never waits for.
//
// ask_worker answers the question (token and engine events while it streams), sends
// one "tavro-answer", and then lets the core learn from the question; rescan_worker
// scans and indexes the root folder (scanned, engine, index_progress and index_done on
// the way) and sends one "tavro-job-finished". Every body is a boundary: nothing thrown
// gets past it, a job that throws still sends its closing event with an error text, and
// the Service's flags are released on every path by their claims.
//
// Threads: a worker thread each; several may run at once (the Service's flags admit one
// answer, one extraction and one scan). Each owns its shares of the handle and the
// Service until it ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/answer/history_turn.hpp"
#include "core/events.hpp"
#include "core/service/service.hpp"

namespace tavro::shell {

// The text sent when a job ended by an exception rather than an error value.
std::string worker_failed_text(std::string_view job);

// Answers `question`, then learns from it unless it is a memory command or a request
// to write a document, memory is off, or another extraction runs. Failures of the
// learning step are silent: the page has its answer by then.
void ask_worker(std::shared_ptr<AppHandle> app, std::shared_ptr<Service> svc, std::string question,
                std::vector<HistoryTurn> history) noexcept;

// Scans and indexes; null when the job succeeded (documents that failed to index are
// counted in index_done and do not fail it), else the error's text. While another scan
// runs, the rescan is kept: that job runs one more pass for it, and this worker's event
// follows that pass, with that job's outcome.
void rescan_worker(std::shared_ptr<AppHandle> app, std::shared_ptr<Service> svc) noexcept;

}  // namespace tavro::shell
