// A scripted stand-in for the PDF child process, for the PDF client's tests.
//
// It reads "pdf-child.json" from the folder of argv[0] as started (a symbolic link is
// not resolved, so each test links the built program into a folder of its own with its
// own script). Every member is optional:
//
//   "record"       a file that receives {"argv": [arguments after argv[0]], "pid": N,
//                  "omp_thread_limit": the variable's value or null, "address_space":
//                  its RLIMIT_AS in bytes or null}, written first
//   "stdout"       text written to standard output as it is
//   "stdout_hex"   bytes written to standard output, as hexadecimal digits (for output
//                  that is not UTF-8)
//   "stderr"       text written to standard error
//   "sleep_ms"     a pause after writing, before ending
//   "signal"       end by this signal instead of exiting
//   "exit_code"    the exit code (default 0)
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

using nlohmann::json;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "pdf-child stand-in: %s\n", message.c_str());
  std::_Exit(70);
}

std::string from_hex(const std::string& hex) {
  if (hex.size() % 2 != 0) die("stdout_hex has an odd length");
  std::string bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) die("write failed");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const auto folder = std::filesystem::path(argv[0]).parent_path();
  json script = json::object();
  try {
    std::ifstream in(folder / "pdf-child.json");
    if (in) script = json::parse(in);

    if (script.contains("record")) {
      json record;
      record["argv"] = json::array();
      for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);
      record["pid"] = ::getpid();
      const char* limit = std::getenv("OMP_THREAD_LIMIT");
      record["omp_thread_limit"] = limit != nullptr ? json(limit) : json(nullptr);
      rlimit space{};
      ::getrlimit(RLIMIT_AS, &space);
      record["address_space"] = space.rlim_cur == RLIM_INFINITY ? json(nullptr) : json(space.rlim_cur);
      std::ofstream(script["record"].get<std::string>()) << record.dump();
    }
    if (script.contains("stderr")) write_all(2, script["stderr"].get<std::string>());
    if (script.contains("stdout")) write_all(1, script["stdout"].get<std::string>());
    if (script.contains("stdout_hex"))
      write_all(1, from_hex(script["stdout_hex"].get<std::string>()));
    if (script.contains("sleep_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(script["sleep_ms"].get<int>()));
    }
    if (script.contains("signal")) ::kill(::getpid(), script["signal"].get<int>());
    return script.value("exit_code", 0);
  } catch (const json::exception& e) {
    die(e.what());
  }
}
