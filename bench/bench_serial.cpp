// Throughput and idle cost of the serial endpoint on Linux pairs, measured end to end:
//   - bytes a program writes at the A side arriving in another slot's queue, and bytes another slot
//     queues arriving at the A side, in MB/s, each against a raw pseudo-terminal copy in the same run:
//     every repetition runs the four copies in a random order, and the table shows their medians;
//   - allocations made by deliveries of a steady flow (the hub fan-out itself should make none);
//   - N working COM port slots with their A sides held open and no traffic: processor time per slot.
// usage: bench_serial [megabytes (default 16)] [repetitions (default 9)] [idle seconds (default 10)]
//                     [idle slots (default 20)]
// The pairs live in a private temporary data folder that is removed afterwards.
#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/connection.h"
#include "core/tick_counter.h"
#include "platform/posix/pair_emulation/pair_keeper_client.h"
#include "platform/posix/pair_emulation/pair_registry.h"
#include "serial/ComPortThread.h"

// Allocations made on a thread while it counts them (the deliverer during the allocation figure).
namespace {
thread_local bool countAllocations = false;
thread_local uint64_t allocations = 0;
}  // namespace

void* operator new(size_t size) {
  if (countAllocations) ++allocations;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

void Die(const std::string& what) {
  std::fprintf(stderr, "bench_serial: %s\n", what.c_str());
  std::exit(1);
}

void MakeRaw(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) Die("tcgetattr");
  ::cfmakeraw(&t);
  ::cfsetspeed(&t, B115200);
  ::tcsetattr(fd, TCSANOW, &t);
}

void WriteAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) Die(std::string("write: ") + std::strerror(errno));
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void ReadExactly(int fd, size_t n) {
  std::vector<char> buffer(65536);
  while (n > 0) {
    const ssize_t r = ::read(fd, buffer.data(), std::min(buffer.size(), n));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) Die(std::string("read: ") + std::strerror(errno));
    n -= static_cast<size_t>(r);
  }
}

std::string Payload(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + (i >> 8));  // every byte value, 0x61 too
  return data;
}

// A raw pseudo-terminal copy of `data` from `writer` to `reader`: the ceiling for the pair.
double RawCopy(const std::string& data, bool masterToSlave) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) Die("openpty");
  MakeRaw(slave);
  const int from = masterToSlave ? master : slave, to = masterToSlave ? slave : master;
  const auto start = Clock::now();
  std::thread writer([&] { WriteAll(from, data.data(), data.size()); });
  ReadExactly(to, data.size());
  writer.join();
  const double mbs = data.size() / 1e6 / Seconds(Clock::now() - start);
  ::close(master);
  ::close(slave);
  return mbs;
}

// Wakes a waiting consumer when something is queued for its slot.
struct Waker : orv::SlotWaker {
  std::mutex mutex;
  std::condition_variable changed;
  bool woken = false;
  void Wake() noexcept override {
    std::lock_guard lock(mutex);
    woken = true;
    changed.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return woken; });
    woken = false;
  }
};

struct Tunnel {
  std::vector<orv::PHubInfo> hubs;
  orv::PHubInfo hub;
  orv::PConnectionInfo com, other;
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  std::shared_ptr<orv::TComPortThread> worker;
  int app = -1;

  explicit Tunnel(const orv::PosixPairRecord& pair) {
    hub = orv::NewHub(hubs, 1);
    com = orv::NewConnection(orv::stComPort, hub, 0);
    other = orv::NewConnection(orv::stTCPClient, hub, 0);
    orv::AppendSlot(*hub, com);
    orv::AppendSlot(*hub, other);
    com->PortName.Set(orv::PairBSideName(pair.pairNumber));
    orv::InstallSlotWaker(*other, waker);
    worker = orv::TComPortThread::Create(com);
    WaitStatus(orv::c0mPOrtNotOpenedByApp);
    app = ::open(pair.aSidePath.c_str(), O_RDWR | O_NOCTTY);
    if (app < 0) Die("open A side: " + std::string(std::strerror(errno)));
    MakeRaw(app);
    WaitStatus(orv::c0mPortOpened);
  }
  ~Tunnel() {
    if (app >= 0) ::close(app);
    worker->Terminate();
    worker->WaitForEnd(std::chrono::seconds(10));
    orv::RemoveSlotWaker(*other, waker.get());
  }
  void WaitStatus(orv::TC0mPortStatus status) {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (com->comportStatus.load() != status) {
      if (Clock::now() > deadline) Die("the COM port slot did not reach status " + std::to_string(status));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

double ProgramToSlot(Tunnel& t, const std::string& data) {
  orv::TakeBytesToSend(*t.other);
  const auto start = Clock::now();
  std::thread writer([&] { WriteAll(t.app, data.data(), data.size()); });
  size_t got = 0;
  while (got < data.size()) {
    t.waker->Wait();
    got += orv::TakeBytesToSend(*t.other).size();
  }
  writer.join();
  return data.size() / 1e6 / Seconds(Clock::now() - start);
}

double SlotToProgram(Tunnel& t, const std::string& data) {
  const auto start = Clock::now();
  std::thread deliverer([&] {
    constexpr size_t kBlock = 4096;  // as a relay session hands on what one message carried
    for (size_t at = 0; at < data.size(); at += kBlock)
      orv::DeliverBytes(*t.other, std::string_view(data).substr(at, kBlock));
  });
  ReadExactly(t.app, data.size());
  deliverer.join();
  return data.size() / 1e6 / Seconds(Clock::now() - start);
}

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Deliveries of `block` bytes to a slot whose taker drains every `perTake` deliveries, as a worker
// does between its settle times: allocations per delivery on the delivering thread, after a warm-up.
double AllocationsPerDelivery(orv::TSlotType taker, size_t block, int perTake, bool ownBuffer) {
  std::vector<orv::PHubInfo> hubs;
  const orv::PHubInfo hub = orv::NewHub(hubs, 1);
  const orv::PConnectionInfo from =
      orv::NewConnection(taker == orv::stComPort ? orv::stTCPClient : orv::stComPort, hub, 0);
  const orv::PConnectionInfo to = orv::NewConnection(taker, hub, 0);
  orv::AppendSlot(*hub, from);
  orv::AppendSlot(*hub, to);
  const std::string bytes(block, 'x');
  orv::ByteString buffer;
  constexpr int kDeliveries = 100000;
  uint64_t counted = 0;
  for (int i = 0; i < 2 * kDeliveries; ++i) {
    const bool measuring = i >= kDeliveries;  // the first half warms the queue up
    allocations = 0;
    countAllocations = measuring;
    orv::DeliverBytes(*from, bytes);
    countAllocations = false;
    counted += allocations;
    if ((i + 1) % perTake == 0) {
      if (ownBuffer)
        orv::TakeBytesToSend(*to, buffer);
      else
        orv::TakeBytesToSend(*to);
    }
  }
  return static_cast<double>(counted) / kDeliveries;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const int repetitions = std::max(1, argc > 2 ? std::atoi(argv[2]) : 9);
  const int idleSeconds = argc > 3 ? std::atoi(argv[3]) : 10;
  const int idleSlots = argc > 4 ? std::atoi(argv[4]) : 20;

  std::string home = (std::filesystem::temp_directory_path() / "orv-bench-XXXXXX").string();
  if (!::mkdtemp(home.data())) Die("mkdtemp");
  ::setenv("XDG_DATA_HOME", home.c_str(), 1);

  const std::string data = Payload(megabytes << 20);
  {
    orv::PosixPairRecord pair = orv::InstallPair();
    orv::EnsurePairKeeper();
    Tunnel t(pair);
    std::vector<double> up, upRaw, down, downRaw;
    std::mt19937 order(std::random_device{}());
    for (int r = 0; r < repetitions; ++r) {
      int runs[] = {0, 1, 2, 3};
      std::shuffle(std::begin(runs), std::end(runs), order);
      for (int run : runs) switch (run) {
          case 0:
            up.push_back(ProgramToSlot(t, data));
            break;
          case 1:
            upRaw.push_back(RawCopy(data, false));
            break;
          case 2:
            down.push_back(SlotToProgram(t, data));
            break;
          default:
            downRaw.push_back(RawCopy(data, true));
            break;
        }
    }
    std::printf("serial path: %zu MiB per copy, medians of %d repetitions in random order\n", megabytes, repetitions);
    std::printf("| figure | raw pty copy | ours | ratio | goal |\n|---|---|---|---|---|\n");
    std::printf("| A side -> other slot's queue | %.1f MB/s | %.1f MB/s | %.2f | >= 0.8 |\n", Median(upRaw), Median(up),
                Median(up) / Median(upRaw));
    std::printf("| other slot's queue -> A side | %.1f MB/s | %.1f MB/s | %.2f | >= 0.8 |\n", Median(downRaw),
                Median(down), Median(down) / Median(downRaw));
  }
  std::printf("| allocations per delivery, 256 B to a relay session's backlog (traded buffer) | | %.4f | | 0 |\n",
              AllocationsPerDelivery(orv::stTCPClient, 256, 16, true));
  std::printf("| allocations per delivery, 256 B to a COM port slot (copied-out burst) | | %.4f | | 0 |\n",
              AllocationsPerDelivery(orv::stComPort, 256, 16, false));

  if (idleSeconds > 0 && idleSlots > 0) {
    std::vector<std::unique_ptr<Tunnel>> tunnels;
    for (int i = 0; i < idleSlots; ++i) tunnels.push_back(std::make_unique<Tunnel>(orv::InstallPair()));
    const double before = ProcessCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));  // the idle period being measured
    const double used = ProcessCpuSeconds() - before;
    std::printf("idle: %d slots, A sides open, %d s: %.4f s processor time, %.5f%% of one core per slot\n", idleSlots,
                idleSeconds, used, used / idleSeconds / idleSlots * 100.0);
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return 0;
}
