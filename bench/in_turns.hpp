// Two or more sides of a comparison measured in turns (A B A B …), so that each sees the
// machine in the same state: a busy moment, a cold cache or a clock change falls on all
// of them rather than on whichever ran at that time.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace tavro::bench {

struct Side {
  std::string name;
  std::function<void()> run;
};

// In each iteration of `state`, every side runs once, in order; with `warm`, one untimed
// round comes first. Adds each side's mean seconds per run to `seconds` under its name.
// The benchmark's own time is that of all the sides together.
inline void in_turns(benchmark::State& state, const std::vector<Side>& sides, bool warm,
                     std::map<std::string, double>& seconds) {
  using Clock = std::chrono::steady_clock;
  if (warm) {
    for (const Side& side : sides) side.run();
  }
  std::vector<double> total(sides.size(), 0.0);
  for (auto _ : state) {
    for (std::size_t i = 0; i < sides.size(); ++i) {
      const auto start = Clock::now();
      sides[i].run();
      total[i] += std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  for (std::size_t i = 0; i < sides.size(); ++i) {
    seconds[sides[i].name] = total[i] / static_cast<double>(state.iterations());
    state.counters[sides[i].name + " ms"] = seconds[sides[i].name] * 1e3;
  }
}

// The best seconds of each side over `runs` rounds taken in turns (A B A B …). A side
// that fails (returns false) gets -1 and runs no more; once a round has taken longer
// than `enough` seconds, no further round runs (one slow figure is enough to compare).
inline std::vector<double> best_in_turns(
    int runs, const std::vector<std::function<bool()>>& sides,
    double enough = std::numeric_limits<double>::infinity()) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> best(sides.size(), 0.0);
  for (int round = 0; round < runs; ++round) {
    double round_seconds = 0;
    for (std::size_t i = 0; i < sides.size(); ++i) {
      if (best[i] < 0) continue;
      const auto start = Clock::now();
      const bool ran = sides[i]();
      const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
      round_seconds += seconds;
      if (!ran) {
        best[i] = -1;
      } else if (best[i] == 0 || seconds < best[i]) {
        best[i] = seconds;
      }
    }
    if (round_seconds > enough) break;
  }
  return best;
}

}  // namespace tavro::bench
