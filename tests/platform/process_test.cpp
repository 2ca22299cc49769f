/*
 * Exercises the process layer against real children started through /bin/sh or /bin/sleep: exit
 * statuses and their text, stdout and stderr pipes read by PipeReader against a deadline, the
 * environment and descriptors a child starts with, output files, address-space limits, spawn
 * errors, killing and reaping, and children tied to their parent. A typical test builds a
 * SpawnRequest and hands it to system_spawner(). It then takes the child's pipe ends, starts a
 * PipeReader on each before waiting on any, and finishes with kill_and_wait, which also yields the
 * exit status. The tied-child tests fork a middle process that reports over a pipe, and they read
 * /proc to tell whether a pid still runs.
 */
#include "platform/process/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

namespace tavro::platform {
namespace {

using namespace std::chrono_literals;

// Runs script as /bin/sh -c script; a failed spawn is recorded with EXPECT_TRUE, because an ASSERT
// cannot return from a function that returns a value, and the helper then yields nullptr.
std::unique_ptr<Child> spawn_sh(const std::string& script,
                                ChildOutput output = ChildOutput::Pipes) {
  SpawnRequest request;
  request.program = "/bin/sh";
  request.args = {"-c", script};
  request.output = output;
  auto child = system_spawner().spawn(request);
  EXPECT_TRUE(child.has_value());
  return child ? std::move(*child) : nullptr;
}

// describe() gives exits as the code and signals as the number followed by the signal's name.
TEST(ExitStatus, DescribesCodesAndSignals) {
  EXPECT_EQ((ExitStatus{ExitStatus::Kind::Exited, 1}).describe(), "exit code: 1");
  EXPECT_EQ((ExitStatus{ExitStatus::Kind::Signaled, 11}).describe(), "signal: 11 (SIGSEGV)");
  EXPECT_EQ((ExitStatus{ExitStatus::Kind::Signaled, 9}).describe(), "signal: 9 (SIGKILL)");
}

// Both readers are started before either is waited on, so both pipes are drained at the same time;
// exit 3 comes back as Exited with code 3.
TEST(Spawn, PipesCarryBothStreamsAndTheExitCode) {
  auto child = spawn_sh("echo out; echo err >&2; exit 3");
  auto out = PipeReader::start(child->take_stdout()).value();
  auto err = PipeReader::start(child->take_stderr()).value();
  // One shared deadline caps both waits at ten seconds in total, not ten seconds each.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto out_text = out.wait_until(deadline);
  auto err_text = err.wait_until(deadline);
  ASSERT_TRUE(out_text && err_text);
  EXPECT_EQ(out_text->bytes, "out\n");
  EXPECT_EQ(err_text->bytes, "err\n");
  EXPECT_EQ(child->kill_and_wait(), (ExitStatus{ExitStatus::Kind::Exited, 3}));
}

// The entries in request.environment are laid over the inherited environment: KEPT passes through,
// REPLACED takes the new value, and a grep count of 1 shows the old entry is not kept beside it.
TEST(Spawn, StdoutPipeSendsStderrToNullAndEnvironmentEntriesReplaceInherited) {
  ::setenv("TAVRO_PROCESS_TEST_KEPT", "kept", 1);
  ::setenv("TAVRO_PROCESS_TEST_REPLACED", "old", 1);
  SpawnRequest request;
  request.program = "/bin/sh";
  request.args = {"-c",
                  "echo err >&2; echo \"$TAVRO_PROCESS_TEST_KEPT $TAVRO_PROCESS_TEST_REPLACED\"; "
                  "env | grep -c '^TAVRO_PROCESS_TEST_REPLACED='"};
  request.output = ChildOutput::StdoutPipe;
  request.environment = {{"TAVRO_PROCESS_TEST_REPLACED", "new"}};
  auto child = system_spawner().spawn(request);
  ASSERT_TRUE(child.has_value());
  // With StdoutPipe there is no stderr pipe to take, and the err line does not show up in the
  // stdout text.
  EXPECT_FALSE((*child)->take_stderr());
  auto out = PipeReader::start((*child)->take_stdout()).value();
  auto text = out.wait_until(std::chrono::steady_clock::now() + 10s);
  ::unsetenv("TAVRO_PROCESS_TEST_KEPT");
  ::unsetenv("TAVRO_PROCESS_TEST_REPLACED");
  // Checked only after the variables are removed, so an early return leaves no test variables
  // behind for later tests.
  ASSERT_TRUE(text);
  EXPECT_EQ(text->bytes, "kept new\n1\n");
}

TEST(Spawn, ChildSeesOnlyTheThreeStandardDescriptors) {
  // A descriptor the parent opened without close-on-exec must not reach the child.
  const int leaked = ::dup(1);
  // leaked stays open until the child's output has arrived, so it is still open while the child
  // starts.
  ASSERT_GE(leaked, 0);
  auto child = spawn_sh("ls /proc/self/fd | wc -l; read x; echo \"stdin:$x\"");
  auto out = PipeReader::start(child->take_stdout()).value();
  auto text = out.wait_until(std::chrono::steady_clock::now() + 10s);
  ::close(leaked);
  ASSERT_TRUE(text);
  // 0, 1, 2 and the descriptor `ls` opens for the listing; stdin is /dev/null.
  EXPECT_EQ(text->bytes, "4\nstdin:\n");
}

// The file is filled beforehand and set to 0644, so the test shows that the spawn truncates old
// contents and leaves permissions of 0600; stdout and stderr both land in the file.
TEST(Spawn, OutputFileIsPrivateAndTruncated) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("tavro-spawn-" + std::to_string(::getpid()) + ".log");
  { std::ofstream(path) << "old text that must go\n"; }
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  SpawnRequest request{"/bin/sh", {"-c", "echo hello; echo oops >&2"}, ChildOutput::File, path, {}};
  auto child = system_spawner().spawn(request);
  ASSERT_TRUE(child);
  // Polls try_wait every 10 ms, up to 200 times (about two seconds), so the child has exited and
  // the file is complete before it is read.
  for (int i = 0; i < 200 && !*(*child)->try_wait(); ++i) std::this_thread::sleep_for(10ms);
  std::ifstream in(path, std::ios::binary);
  // Reads at most 64 bytes and trims the string to gcount, the number actually read.
  std::string text(64, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  EXPECT_EQ(text, "hello\noops\n");
  // Masking with perms::all keeps only the owner, group and other bits.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0600));
  std::filesystem::remove(path);
}

TEST(Spawn, AnAddressSpaceLimitHoldsFromTheChildsStart) {
  SpawnRequest request{"/bin/sh", {"-c", "ulimit -S -v; ulimit -H -v"}, ChildOutput::StdoutPipe,
                       {}, {}};
  // 3 << 30 is 3 GiB; ulimit -v reports KiB, so both soft and hard limits read 3 × 1024 × 1024 =
  // 3145728.
  request.address_space_limit = std::uint64_t{3} << 30;
  auto child = system_spawner().spawn(request);
  ASSERT_TRUE(child);
  auto reader = PipeReader::start((*child)->take_stdout()).value();
  const auto output = reader.wait_until(std::chrono::steady_clock::now() + 10s);
  ASSERT_TRUE(output);
  EXPECT_EQ(output->bytes, "3145728\n3145728\n");  // KiB, soft and hard
}

// A program that does not exist fails the spawn itself with ENOENT; no child is returned.
TEST(Spawn, MissingProgramIsAnError) {
  SpawnRequest request{"/nonexistent/llama-server", {}, ChildOutput::Null, {}, {}};
  auto child = system_spawner().spawn(request);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().value(), ENOENT);
}

// try_wait yields a result holding an optional status: present but empty while the child runs,
// holding the status once it has been reaped.
TEST(Spawn, KillAndWaitEndsARunningChildAndTryWaitSeesIt) {
  auto child = spawn_sh("sleep 60", ChildOutput::Null);
  auto running = child->try_wait();
  ASSERT_TRUE(running);
  EXPECT_FALSE(*running);
  EXPECT_EQ(child->kill_and_wait(), (ExitStatus{ExitStatus::Kind::Signaled, SIGKILL}));
  auto after = child->try_wait();
  ASSERT_TRUE(after && *after);
  EXPECT_EQ((*after)->describe(), "signal: 9 (SIGKILL)");
  // Signal 0 only checks that the pid exists; -1 shows it was reaped by kill_and_wait.
  EXPECT_EQ(::kill(child->pid(), 0), -1);  // reaped: the pid is gone
}

// The deadline passes with only part of the output written, so wait_until yields nothing; the
// child is killed and the reader is destroyed inside the block.
TEST(PipeReader, DeadlinePassesWhileTheChildRunsThenTheReaderDetaches) {
  auto child = spawn_sh("echo partial; sleep 60");
  {
    auto out = PipeReader::start(child->take_stdout()).value();
    EXPECT_FALSE(out.wait_until(std::chrono::steady_clock::now() + 200ms));
    child->kill_and_wait();
  }  // dropping the reader does not block on the pipe
  SUCCEED();
}

TEST(PipeReader, WaitingForTheEndReturnsWhenThePipeClosesAndLeavesTheBytes) {
  // wait_for_end is false while the 0.3 s sleep keeps the pipe open and true once it closes; the
  // 30 s bound shows it returned at the close, not at the 60 s deadline.
  auto child = spawn_sh("sleep 0.3; echo klar");
  auto out = PipeReader::start(child->take_stdout()).value();
  EXPECT_FALSE(out.wait_for_end(std::chrono::steady_clock::now() + 20ms));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(out.wait_for_end(start + 60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  // The bytes stay with the reader after wait_for_end, so a deadline of now still yields them.
  const auto output = out.wait_until(std::chrono::steady_clock::now());
  ASSERT_TRUE(output);
  EXPECT_EQ(output->bytes, "klar\n");
  child->kill_and_wait();
}

}  // namespace
}  // namespace tavro::platform

namespace tavro::platform {
namespace {

// Gone or a zombie: /proc shows no running process under the pid.
bool process_ended(pid_t pid) {
  // /proc/<pid>/stat reads "pid (comm) state ..."; a file that cannot be read counts as ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The last ')' is used because the command name may itself contain parentheses; in "42 (sleep)
  // Z" close is 9 and text[11] is 'Z'.
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The middle process reports the child's pid and whether it still runs 300 ms after its thread
// ended; once the middle process exits, the child must end within 100 polls of 50 ms.
TEST(Spawn, ATiedChildOutlivesTheThreadThatStartedItButNotTheProcess) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const pid_t middle = ::fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    // The program that owns the child: it starts it from a thread that ends at once.
    ::close(report[0]);
    pid_t child_pid = -1;
    std::thread([&child_pid] {
      SpawnRequest request{"/bin/sleep", {"60"}, ChildOutput::Null, {}, {}};
      request.die_with_parent = true;
      auto child = system_spawner().spawn(request);
      // release gives up ownership, so the Child object is not destroyed along with the thread.
      if (child) child_pid = (*child).release()->pid();  // left running on purpose
    }).join();
    std::this_thread::sleep_for(300ms);
    const int alive = child_pid > 0 && !process_ended(child_pid) ? 1 : 0;
    const int message[2] = {child_pid, alive};
    (void)!::write(report[1], message, sizeof message);
    ::_exit(0);
  }
  ::close(report[1]);
  int message[2] = {-1, 0};
  ASSERT_EQ(::read(report[0], message, sizeof message), static_cast<ssize_t>(sizeof message));
  ::close(report[0]);
  int raw = 0;
  ASSERT_EQ(::waitpid(middle, &raw, 0), middle);
  ASSERT_GT(message[0], 0);
  EXPECT_EQ(message[1], 1) << "the child died with the thread that started it";
  bool ended = false;
  for (int i = 0; i < 100 && !ended; ++i) {
    ended = process_ended(message[0]);
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ended) << "the child outlived its owner";
  // A child still running is killed so it does not outlive the test.
  if (!ended) ::kill(message[0], SIGKILL);
}

TEST(Spawn, ATiedChildGetsTheSameOutputAndErrors) {
  SpawnRequest request{"/bin/sh", {"-c", "echo out; echo err >&2; exit 4"}, ChildOutput::Pipes,
                       {}, {{"TAVRO_TIED", "ja"}}};
  // Replaces the args given at construction, so only this script runs; 4 is descriptors 0 to 2
  // plus the one ls opens.
  request.args = {"-c", "echo \"$TAVRO_TIED\"; echo err >&2; ls /proc/self/fd | wc -l; exit 4"};
  request.die_with_parent = true;
  auto child = system_spawner().spawn(request);
  ASSERT_TRUE(child);
  auto out = PipeReader::start((*child)->take_stdout()).value();
  auto err = PipeReader::start((*child)->take_stderr()).value();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  auto out_text = out.wait_until(deadline);
  auto err_text = err.wait_until(deadline);
  ASSERT_TRUE(out_text && err_text);
  EXPECT_EQ(out_text->bytes, "ja\n4\n");
  EXPECT_EQ(err_text->bytes, "err\n");
  EXPECT_EQ((*child)->kill_and_wait(), (ExitStatus{ExitStatus::Kind::Exited, 4}));

  // die_with_parent does not change how a missing program fails.
  SpawnRequest missing{"/nonexistent/llama-server", {}, ChildOutput::Null, {}, {}};
  missing.die_with_parent = true;
  auto none = system_spawner().spawn(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().value(), ENOENT);
}

}  // namespace
}  // namespace tavro::platform
