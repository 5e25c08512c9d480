// The relay-sim program itself: command line, the printed port, the record file, a clean stop.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/trafficMonU.h"
#include "relay-service/relay_wire.h"
#include "relay_test_client.h"
#include "settings/relay_settings.h"

#if !defined(_WIN32)
#include "support/test_support.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Declared so that posix_spawn can hand the child the test's own environment.
extern char** environ;
#endif

namespace orv::relaysim {
namespace {

#if !defined(_WIN32)

// A std::string copy, so that the key can sit among the string arguments of the command lines
// below.
const std::string kDemoKeyHex(kDemoRelayKeyHex);

// relay-sim as a child process with its stdout and stderr on pipes.
class SimProcess {
 public:
  // Puts the executable path in front as argv[0] and runs it with its stdout and stderr on the
  // write ends of two pipes. Inside the child, the read ends are closed.
  explicit SimProcess(std::vector<std::string> args) {
    args.insert(args.begin(), RELAY_SIM_EXE);
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::vector<char*> argv;
    // The argv entries point into the strings of args, which lives for the whole constructor, so
    // they stay valid through the posix_spawn call.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    // posix_spawn reports failure through its return value, not errno, so any nonzero value means
    // the child did not start.
    const int failed = posix_spawn(&pid_, RELAY_SIM_EXE, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its copies of the write ends. Otherwise a read would never see
    // end-of-file, because the parent itself would still hold a writer.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
    if (failed != 0) throw std::runtime_error("cannot start relay-sim");
  }
  // The process is killed and reaped only while Wait has not yet seen it exit, so no relay-sim
  // outlives its test.
  ~SimProcess() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
    close(err_);
  }

  // One line of stdout, or "" at the deadline or at its end.
  std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const size_t nl = outText_.find('\n'); nl != std::string::npos) {
        std::string line = outText_.substr(0, nl);
        outText_.erase(0, nl + 1);
        return line;
      }
      // The time left is worked out again on every pass, so the timeout bounds the whole call
      // rather than each read.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ready{out_, POLLIN, 0};
      // A poll timeout (0) and a poll error (-1) both end the call with "".
      if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[256];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      // read returns 0 once the child has closed its stdout.
      if (n <= 0) return "";
      outText_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Exit code once the process has ended, -1 when it has not within the time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    test::WaitUntil(
        [&] {
          int status = 0;
          // For example, exit(2) gives 2, while an end by any signal, such as SIGKILL, gives 128.
          if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
          return status_ >= 0;
        },
        timeout);
    return status_;
  }

  // This reads until end-of-file, so it blocks until the child closes stderr; it is called after
  // Wait for that reason.
  std::string Stderr() {
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = read(err_, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
    return text;
  }

  void Signal(int signal) { kill(pid_, signal); }

 private:
  // Stays -1 until posix_spawn fills it in.
  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  // Stays -1 until Wait has seen the process end, then holds the exit code.
  int status_ = -1;
  // Stdout bytes that have been read but not yet returned by ReadLine.
  std::string outText_;
};

// Returns the whole file as text; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(RelaySimProcess, DemoScenarioServesTheDemoKeyAndStopsOnSigterm) {
  // The pid in the name keeps runs of the test in parallel from sharing one record file.
  const auto recordPath =
      std::filesystem::temp_directory_path() / ("relay-sim-record-" + std::to_string(getpid()) + ".jsonl");
  // Port 0 lets the system pick a free port, and the program reports the real one on its first
  // stdout line.
  SimProcess sim({"--listen", "127.0.0.1:0", "--initial-key", kDemoKeyHex, "--scenario", RELAY_SIM_DEMO_SCENARIO,
                  "--record", recordPath.string()});
  const std::string first = sim.ReadLine();
  const std::string prefix = "relay-sim listening on 127.0.0.1:";
  // rfind with a start position of 0 acts as a starts-with test.
  ASSERT_EQ(first.rfind(prefix, 0), 0u) << first;
  const auto port = static_cast<uint16_t>(std::stoi(first.substr(prefix.size())));
  ASSERT_NE(port, 0);

  test::RelayTestClient client(port);
  const ByteString sessionKey = client.Authorize(ParseHex(kDemoKeyHex), "DEMO-0000-0000-0001");
  const auto reply = client.Read(sessionKey);
  ASSERT_GE(reply.payload.size(), 5u);
  EXPECT_EQ(HexText(reply.payload.substr(0, 5)), "0101040101");  // a COM-port tunnel
  // ReadType waits for the first message of type 5, and the status payload begins 05 02.
  const auto status = client.ReadType(5, sessionKey);
  EXPECT_EQ(status.payload.substr(0, 2), "\x05\x02");
  // The demo tunnel's device echoes, so the same data payload must come back.
  client.Send(5, DataPayload("AT\r"), sessionKey);
  EXPECT_EQ(client.ReadType(5, sessionKey).payload, DataPayload("AT\r"));

  // Each record line is on disk as soon as it happened.
  EXPECT_TRUE(test::WaitUntil([&] {
    const std::string text = ReadFile(recordPath);
    // These are the auth event, the tunnel key, and the outgoing data "AT\r" written as hex: 41 54
    // 0D.
    return text.find(R"("event":"auth")") != std::string::npos &&
           text.find(R"("tunnel_key":"DEMO-0000-0000-0001")") != std::string::npos &&
           text.find(R"("dir":"out","hex":"41540D")") != std::string::npos;
  }));

  // SIGTERM is the clean stop. It must give exit code 0, a last stdout line, and a stop record
  // with its reason.
  sim.Signal(SIGTERM);
  EXPECT_EQ(sim.Wait(), 0);
  EXPECT_EQ(sim.ReadLine(), "relay-sim stopped");
  const std::string record = ReadFile(recordPath);
  EXPECT_NE(record.find(R"("event":"stop")"), std::string::npos);
  EXPECT_NE(record.find(R"("reason":"service stopped")"), std::string::npos);
  std::filesystem::remove(recordPath);
}

// Every line must end with exit code 2 and a stderr message starting "relay-sim: ". The cases are:
// no arguments, an address without a port, port 70000 (above 65535), a two-byte initial key, a
// missing scenario file, and a trailing option with no value.
TEST(RelaySimProcess, BadCommandLinesExitWithUsage) {
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"--listen", "127.0.0.1", "--initial-key", kDemoKeyHex, "--scenario", RELAY_SIM_DEMO_SCENARIO},
      {"--listen", "127.0.0.1:70000", "--initial-key", kDemoKeyHex, "--scenario", RELAY_SIM_DEMO_SCENARIO},
      {"--listen", "127.0.0.1:0", "--initial-key", "4f72", "--scenario", RELAY_SIM_DEMO_SCENARIO},
      {"--listen", "127.0.0.1:0", "--initial-key", kDemoKeyHex, "--scenario", "/nonexistent/scenario.json"},
      {"--listen", "127.0.0.1:0", "--initial-key", kDemoKeyHex, "--scenario", RELAY_SIM_DEMO_SCENARIO, "--port"},
  };
  for (const auto& line : lines) {
    SimProcess sim(line);
    // Wait comes before Stderr so that reading stderr reaches end-of-file instead of blocking.
    EXPECT_EQ(sim.Wait(), 2) << ::testing::PrintToString(line);
    EXPECT_NE(sim.Stderr().find("relay-sim: "), std::string::npos);
  }
}

#else

// posix_spawn, pipes and signals are POSIX calls, so on Windows the suite only reports a skip.
TEST(RelaySimProcess, NotRunOnWindows) { GTEST_SKIP() << "the process tests use POSIX process calls"; }

#endif

}  // namespace
}  // namespace orv::relaysim
