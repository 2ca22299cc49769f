// The heap's arenas: capped, threads that allocate at once share them.
#include "platform/process/heap.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cstdlib>
#include <thread>
#include <vector>

namespace tavro::platform {
namespace {

// In a child process of its own (arenas are never given back): sixteen threads allocate
// at the same time, after the arenas were capped at `cap`. The arenas before and after
// (uncapped, glibc makes a varying number of them, often more than two); the arenas an
// earlier test's threads made in this process are there before.
std::pair<int, int> arenas_around_sixteen_threads(int cap) {
  const pid_t child = ::fork();
  if (child == 0) {
    const std::size_t before = heap_arena_count();
    if (before > 15 || !cap_heap_arenas(cap)) _exit(255);
    std::barrier together(16);
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&] {
        together.arrive_and_wait();
        for (int k = 0; k < 200; ++k) std::free(std::malloc(200'000));
        together.arrive_and_wait();
      });
    }
    for (auto& thread : threads) thread.join();
    _exit(static_cast<int>(before * 16 + std::min<std::size_t>(heap_arena_count(), 15)));
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 255) {
    return {-1, -1};
  }
  return {WEXITSTATUS(status) / 16, WEXITSTATUS(status) % 16};
}

TEST(Heap, CappedArenasAreSharedByThreadsThatAllocateAtOnce) {
  const auto [before, after] = arenas_around_sixteen_threads(PROGRAM_HEAP_ARENAS);
  ASSERT_GE(before, 1);
  EXPECT_LE(after, std::max(before, PROGRAM_HEAP_ARENAS));
}

}  // namespace
}  // namespace tavro::platform
