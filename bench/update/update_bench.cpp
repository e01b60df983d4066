// A 50 MB release's signature checked in memory, beside `minisign -V` verifying the same file and signature.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "desktop/update/minisign.h"

namespace {

namespace fs = std::filesystem;
using namespace orvek::desktop::update;

// 50 * 2^20 = 52,428,800 bytes. It is a multiple of 8, so the fixture's 8-byte fill reaches the
// last byte.
constexpr std::size_t kPayloadBytes = 50u << 20;

// Returns the whole file as a string. A file that cannot be opened gives an empty string, not an
// error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs through the shell with output discarded. Only exit status 0 counts as success, so a missing
// program also gives false.
bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// One key, one 50 MB payload, both signature forms; made once.
struct Fixture {
  fs::path dir;
  fs::path pub, sec, payload;
  std::vector<std::uint8_t> bytes;
  std::string prehashed, legacy;
  PublicKey key;
  // Set only after every step of the constructor has succeeded. Each early return leaves it false,
  // so check it before using the key or the signatures.
  bool ok = false;

  Fixture() {
    // `mkdtemp` writes the final name over the X characters, so it needs a modifiable string.
    std::string t = (fs::temp_directory_path() / "orvek-update-bench-XXXXXX").string();
    dir = ::mkdtemp(t.data());
    pub = dir / "k.pub";
    sec = dir / "k.sec";
    payload = dir / "release.bin";
    bytes.resize(kPayloadBytes);
    // The fixed seed gives the same payload on every run.
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = rng();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    // The temporary stream is closed at the end of this statement, so the whole payload is written
    // out before minisign signs it.
    std::ofstream(payload, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // `-W` creates the key without a password, so neither this command nor the signing ones stop
    // at a prompt.
    if (!run("minisign -G -f -W -p " + pub.string() + " -s " + sec.string())) return;
    if (!run("minisign -S -s " + sec.string() + " -m " + payload.string() + " -x " + dir.string() + "/ed.minisig"))
      return;
    // `-l` asks for the legacy form, which signs the file's content itself rather than a hash of
    // it.
    if (!run("minisign -S -l -s " + sec.string() + " -m " + payload.string() + " -x " + dir.string() +
             "/legacy.minisig"))
      return;
    prehashed = slurp(dir / "ed.minisig");
    legacy = slurp(dir / "legacy.minisig");
    auto k = read_public_key(slurp(pub));
    if (!k) return;
    key = *k;
    ok = true;
  }
  // The `error_code` overload keeps a failed removal from throwing out of the destructor.
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on first use and kept until the program exits, so the four benchmarks share one key and
// payload.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void verify(benchmark::State& state, bool legacy) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("minisign could not make the fixture");
    return;
  }
  for (auto _ : state) {
    // The payload is already in memory, so no file reading is timed here.
    auto r = verify_signature(f.bytes, legacy ? f.legacy : f.prehashed, f.key);
    if (!r) state.SkipWithError(r.error().c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadBytes));
}

void BM_VerifyPrehashed_50MB(benchmark::State& state) { verify(state, false); }
void BM_VerifyLegacy_50MB(benchmark::State& state) { verify(state, true); }

// The peer: Debian's minisign reading the file (from the page cache) and verifying it.
void minisign_program(benchmark::State& state, const char* sig) {
  Fixture& f = fixture();
  if (!f.ok) {
    state.SkipWithError("minisign could not make the fixture");
    return;
  }
  const std::string cmd = "minisign -V -q -p " + f.pub.string() + " -m " + f.payload.string() + " -x " +
                          f.dir.string() + "/" + sig;
  // Each iteration starts a shell and a new minisign process, and that start-up is part of the
  // measured time.
  for (auto _ : state)
    if (!run(cmd)) state.SkipWithError("minisign -V refused the signature");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPayloadBytes));
}
void BM_MinisignProgramPrehashed_50MB(benchmark::State& state) { minisign_program(state, "ed.minisig"); }
void BM_MinisignProgramLegacy_50MB(benchmark::State& state) { minisign_program(state, "legacy.minisig"); }

BENCHMARK(BM_VerifyPrehashed_50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
// Wall time is needed because the verification runs in a child process, whose CPU time is not
// counted in this one's.
BENCHMARK(BM_MinisignProgramPrehashed_50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VerifyLegacy_50MB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MinisignProgramLegacy_50MB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
