// Benchmark of the export layer on a private session bus.
//   bench_dbus_export            runs everything, prints "name: value" lines
//   bench_dbus_export serve      (internal) the exporting process
// Figures: p50/p99 of Properties.GetAll (ten properties) and of a small method, against the same
// client's org.freedesktop.DBus.GetId; their p50 ratios; throughput of 4 concurrent clients as a
// fraction of GetId's; context switches per minute of the idle exporting process.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "infrastructure/dbus_conn/export.h"
#include "infrastructure/dbus_conn/graceful_exit.h"
#include "support/bus.h"
#include "support/process.h"

namespace dc = talvex::infrastructure::dbus_conn;
using namespace std::chrono_literals;

namespace {

// The object that the serving process exports. Its ten properties make up one GetAll reply, and
// Add is the small method.
class Bench : public dc::DBusProxy {
 public:
  std::string GetDBusInterface() const override { return "com.talvex.bench.Export"; }
  std::string GetDBusName() const override { return "com.talvex.bench.Export"; }
  std::string GetDBusPath() const override { return "/com/talvex/bench/Export"; }
  std::vector<dc::MethodSpec> MakeMethods() override {
    // The body is a single addition, so the time of a call is almost entirely message handling.
    return {dc::Method("Add", [](int32_t a, int32_t b) -> dc::Reply<int32_t> { return a + b; })};
  }
  std::vector<dc::PropertySpec> MakePropSpec() override {
    return {dc::Prop("S1", s1), dc::Prop("S2", s2), dc::Prop("S3", s3), dc::Prop("S4", s4),
            dc::Prop("B1", b1), dc::Prop("B2", b2), dc::Prop("X1", x1), dc::Prop("X2", x2),
            dc::Prop("M1", m1), dc::Prop("I1", i1)};
  }
  // These values set the size of the GetAll reply. Changing them, or the number of properties,
  // makes new figures incomparable with earlier ones.
  dc::PropField<std::string> s1{"user name"}, s2{"CN"}, s3{"0123456789abcdef0123456789abcdef"}, s4{"nick"};
  dc::PropField<bool> b1{true}, b2{false};
  dc::PropField<int64_t> x1{1700000000}, x2{42};
  dc::PropField<dc::VariantMap> m1{dc::VariantMap{{"UserID", dc::MakeInt64(7)}, {"Region", dc::MakeString("CN")}}};
  dc::PropField<int32_t> i1{3};
};

// Runs in the child process. conn and obj are locals, so they stay alive only while this function
// waits in Pop. An early return of 1 means the bus name never appears, and RunAll gives up after
// its wait.
int Serve() {
  auto conn = dc::SessionBus();
  if (!conn) return 1;
  Bench obj;
  if (!dc::SetupDBus(*conn, obj)) return 1;
  auto exit_queue = dc::GracefulExit([] { return true; });
  std::printf("ready\n");
  // stdout is redirected to a file here and therefore fully buffered; without the flush the line
  // would stay in the buffer.
  std::fflush(stdout);
  exit_queue->Pop();
  return 0;
}

using Call = std::function<bool(const dc::Conn&)>;

// Returns a callable rather than making the call, so that the latency and throughput code can run
// it on whichever connection they hold. The argument names the interface whose properties are
// wanted.
Call GetAll() {
  return [](const dc::Conn& c) {
    return c
        ->Call("com.talvex.bench.Export", "/com/talvex/bench/Export", "org.freedesktop.DBus.Properties", "GetAll",
               {dc::MakeString("com.talvex.bench.Export")})
        .has_value();
  };
}
// Only the arrival of a reply counts as success; the sum itself is not checked.
Call Method() {
  return [](const dc::Conn& c) {
    return c
        ->Call("com.talvex.bench.Export", "/com/talvex/bench/Export", "com.talvex.bench.Export", "Add",
               {dc::MakeInt32(1), dc::MakeInt32(2)})
        .has_value();
  };
}
// The bus daemon answers this one itself, while the other two calls are relayed to the exporting
// process and back. It is the baseline for the ratios, which therefore include the extra relay as
// well as the export layer.
Call GetId() {
  return [](const dc::Conn& c) {
    return c->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId").has_value();
  };
}

// Takes the samples by value, so sorting does not reorder the caller's vector. No samples give 0.
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // With 3000 samples, 0.5 picks index 1500 and 0.99 picks index 2970. The clamp matters when p is
  // 1, where the index would be 3000, one past the end.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Calls per second of 4 clients calling as fast as they can.
double Throughput(const std::vector<dc::Conn>& clients, const Call& call, std::chrono::milliseconds span) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (const auto& c : clients) {
    // Each thread holds its own copy of the connection handle. The counters and the call are
    // captured by reference, which is valid because all threads are joined before the function
    // returns.
    threads.emplace_back([&, c] {
      while (!stop.load()) {
        if (call(c)) ++done;
      }
    });
  }
  std::this_thread::sleep_for(span);
  stop = true;
  for (auto& t : threads) t.join();
  // The clock is read after the joins because each thread finishes the call it is in once stop is
  // set. Those late calls are counted, so their time must be too: 40000 calls in 2.5 s give 16000.
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return static_cast<double>(done.load()) / secs;
}

// The kernel keeps these counters per thread, so the sum runs over every entry in the task
// directory. If that directory cannot be opened, the error code overload yields no entries and the
// result is 0.
long ContextSwitches(pid_t pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "status");
    std::string line;
    while (std::getline(f, line)) {
      // rfind with position 0 is a prefix test, so the first pattern does not also match the
      // "nonvoluntary" line.
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        total += std::stol(line.substr(line.find(':') + 1));
      }
    }
  }
  return total;
}

void Print(const char* name, double value) { std::printf("dbus_export_%s: %.2f\n", name, value); }

int RunAll() {
  talvex::test::TestBus bus(talvex::test::TestBus::Kind::Session);
  bus.Export();
  auto out = std::filesystem::temp_directory_path() / ("bench-dbus-export-" + std::to_string(::getpid()));
  // Starts this same binary again with "serve", so the exporter's context switches can be read
  // separately from those of the clients. The pid in the output file's name keeps parallel runs
  // apart.
  talvex::test::ChildProcess server({{std::filesystem::read_symlink("/proc/self/exe").string(), "serve"}, {}, {}, out});
  if (!talvex::test::WaitFor([&] { return bus.HasOwner("com.talvex.bench.Export"); }, 10s)) {
    std::fprintf(stderr, "server did not start\n");
    return 0;
  }

  // Idle first: a freshly exported object that nobody calls.
  std::this_thread::sleep_for(1s);
  long before = ContextSwitches(server.pid());
  constexpr auto kIdleSpan = 20s;
  std::this_thread::sleep_for(kIdleSpan);
  long after = ContextSwitches(server.pid());
  // Scales the 20 s span to a minute: 10 switches become 10 * 60 / 20 = 30.
  double idle_per_min = static_cast<double>(after - before) * 60.0 / std::chrono::duration<double>(kIdleSpan).count();

  std::vector<dc::Conn> clients;
  for (int i = 0; i < 4; ++i) {
    // Each client opens a private connection, so the four threads in Throughput do not share one.
    auto c = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
    if (!c) return 0;
    clients.push_back(*c);
  }
  // A reference into the vector: adding clients after this point could leave it dangling.
  const dc::Conn& client = clients.front();
  std::vector<double> t_getall, t_method, t_getid;
  // Records one round trip in microseconds. The callable is built before the first clock reading,
  // so its construction is not timed.
  auto timed = [&](const Call& call, std::vector<double>& into) {
    auto t0 = std::chrono::steady_clock::now();
    call(client);
    into.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  };
  for (int i = 0; i < 200; ++i) {  // warm up
    GetAll()(client);
    Method()(client);
    GetId()(client);
  }
  for (int i = 0; i < 3000; ++i) {  // interleaved, so drift hits all three alike
    timed(GetAll(), t_getall);
    timed(Method(), t_method);
    timed(GetId(), t_getid);
  }
  double getid_p50 = Percentile(t_getid, 0.5);
  Print("getall_p50_us", Percentile(t_getall, 0.5));
  Print("getall_p99_us", Percentile(t_getall, 0.99));
  Print("method_p50_us", Percentile(t_method, 0.5));
  Print("method_p99_us", Percentile(t_method, 0.99));
  Print("getid_p50_us", getid_p50);
  Print("getid_p99_us", Percentile(t_getid, 0.99));
  Print("getall_p50_ratio", Percentile(t_getall, 0.5) / getid_p50);
  Print("method_p50_ratio", Percentile(t_method, 0.5) / getid_p50);

  // The three loads run one after another, each with all four clients, so they do not compete.
  // GetId is the divisor: 10000 calls per second against its 25000 print a fraction of 0.40.
  double tp_getid = Throughput(clients, GetId(), 2s);
  double tp_getall = Throughput(clients, GetAll(), 2s);
  double tp_method = Throughput(clients, Method(), 2s);
  Print("getid_4clients_per_s", tp_getid);
  Print("getall_4clients_per_s", tp_getall);
  Print("method_4clients_per_s", tp_method);
  Print("getall_4clients_fraction", tp_getall / tp_getid);
  Print("method_4clients_fraction", tp_method / tp_getid);
  Print("idle_ctxsw_per_min", idle_per_min);
  // The child's output goes to this file, so the child is stopped before the file is removed.
  server.Stop();
  std::filesystem::remove(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "serve") return Serve();
  return RunAll();
}
