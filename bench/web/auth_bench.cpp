// The console's sign-in: one full password check at the console's own parameters (Argon2id, m=19456, t=2, p=1)
// beside Debian's argon2 program making the same hash (process start included, about a millisecond), and the
// path every later request of a browser takes: the header compared with the last accepted one.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

#include "web/auth/auth.h"
#include "web/auth/password.h"

extern char** environ;

namespace {

using namespace orvek;
using namespace orvek::web;

const std::string kHeader = "Basic YWRtaW46Y29ycmVjdCBob3JzZQ==";  // admin:correct horse

std::shared_ptr<Credentials> console_credentials() {
  static const std::string hash = hash_console_password("correct horse").value();
  return new_credentials("admin", hash).value();
}

void BM_CheckBasicCredentials_m19456_t2_p1(benchmark::State& state) {
  auto creds = console_credentials();
  for (auto _ : state) {
    auto permit = creds->check_permits.try_acquire();
    benchmark::DoNotOptimize(check_basic_credentials(creds, kHeader, std::move(*permit)));
  }
  state.SetLabel("ours: libargon2 through the check");
}
BENCHMARK(BM_CheckBasicCredentials_m19456_t2_p1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Argon2Program_m19456_t2_p1(benchmark::State& state) {
  std::vector<std::string> argv_s = {"/usr/bin/argon2", "saltsalt12", "-id", "-t", "2", "-k", "19456", "-p", "1", "-e"};
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto child_cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec * 1e3 + u.ru_utime.tv_usec / 1e3 + u.ru_stime.tv_sec * 1e3 + u.ru_stime.tv_usec / 1e3;
  };
  const double cpu_before = child_cpu();
  for (auto _ : state) {
    int in[2];
    if (::pipe(in) != 0) return state.SkipWithError("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) return state.SkipWithError("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    (void)!::write(in[1], "correct horse", 13);
    ::close(in[1]);
    int status;
    ::waitpid(pid, &status, 0);
  }
  // The work happens in the child: its CPU time per run, comparable with our check's CPU column.
  state.counters["child_cpu_ms"] = (child_cpu() - cpu_before) / static_cast<double>(state.iterations());
  state.SetLabel("peer: Debian's argon2 program");
}
BENCHMARK(BM_Argon2Program_m19456_t2_p1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CachedHeaderCompare(benchmark::State& state) {
  auto creds = console_credentials();
  creds->set_last_accepted(kHeader);
  for (auto _ : state) benchmark::DoNotOptimize(creds->matches_last_accepted(kHeader));
}
BENCHMARK(BM_CachedHeaderCompare);

// The whole layer for a cached header: the coroutine, the comparison and the hand-over to the next layer, run on
// an io_context of this thread.
void BM_CachedHeaderLayer(benchmark::State& state) {
  auto creds = console_credentials();
  creds->set_last_accepted(kHeader);
  BlockingPool pool("bench-blk", 1);
  boost::asio::io_context io;
  const RequestView request{"GET", "/api/rpc/states", {{"Host", "localhost:8080"}, {"Authorization", kHeader}}};
  int answered = 0;
  for (auto _ : state) {
    boost::asio::co_spawn(
        io,
        [&]() -> Task<void> {
          Task<Response> layer = require_basic_auth(
              creds, request, [](RequestView) -> Task<Response> { co_return Response{}; }, pool);
          Response r = co_await std::move(layer);
          answered += r.status == 200;
        },
        boost::asio::detached);
    io.restart();
    io.run();
  }
  if (answered != static_cast<int>(state.iterations())) state.SkipWithError("a cached request was refused");
}
BENCHMARK(BM_CachedHeaderLayer);

}  // namespace
