// A generated signal recorded by the IQ writer on its own thread, then played back as a receiver by the program a
// user runs (iq-source): the same bytes, at the side file's rate and centre; jq and sox read what was written.

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/build_paths.h"
#include "base/clock.h"
#include "base/json/parse.h"
#include "engine/iq_writer.h"
#include "sdr/cu8.h"

namespace orvek::engine {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps every byte as stored. A file that cannot be opened gives an empty string, so
// comparing it with a non-empty original fails the check and does not throw.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the command through the shell and collects its standard output alone, so callers that want
// error text add 2>&1. The status is the raw wait status from pclose, which is zero only for a
// normal exit with code 0. If popen fails, the status is left as the caller set it.
std::string capture(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int rc = ::pclose(p);
  if (status) *status = rc;
  return out;
}

struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/orvek-iq-rec-XXXXXX";
    path = ::mkdtemp(pattern);
  }
  // The error_code overload reports failure by value, which keeps the destructor from throwing
  // while a failed test unwinds.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(IqRecordingRoundTrip, GeneratedSignalRecordedOnItsThreadPlaysBackAsTheSameBytes) {
  TempDir tmp;
  const fs::path signal = tmp.path / "signal.cu8";
  const std::string gen = fmt::format("'{}' --plan '{}' --out '{}' --seconds 1 >/dev/null 2>&1", build_paths::txgen,
                                      build_paths::sample_plan, signal.string());
  if (std::system(gen.c_str()) != 0 || !fs::exists(signal)) GTEST_SKIP() << "txgen cannot run in this build";

  // The reader's side: the generated recording played as a receiver, its samples converted back to bytes.
  auto source = sdr::open_cu8(signal);
  ASSERT_TRUE(source) << source.error().message;
  const double rate = (*source)->sample_rate_hz(), centre = (*source)->center_freq_hz();

  config::RadioConfig radio;
  // The id ends up in the writer's thread name, orvek-iq-gen. The label ends up in the file name
  // with its space turned into an underscore, Gen_1.
  radio.id = "gen";
  radio.label = "Gen 1";
  radio.device = config::DeviceSelector{config::DeviceSelector::RtlSdr{"7"}};
  radio.gain = config::GainConfig{config::GainConfig::None{}};
  auto manual = std::make_shared<std::atomic<bool>>(true);
  // A fixed moment makes the names predictable: 1768469412 s is 2026-01-15 09:30:12 UTC, plus 45
  // ms. At nine hours ahead the local time is 18:30:12, so the file stem carries 183012 while
  // started_utc in the side file carries 093012045.
  auto clock = std::make_shared<ManualClock>(ZonedTime::at(1'768'469'412, 45'000'000, TimeZone::fixed(9 * 3600)));
  auto reports = std::make_shared<std::vector<IqWriterStatus>>();
  auto thread_names = std::make_shared<std::set<std::string>>();
  // Only the writer thread calls it; the join orders what it wrote before the reads below.
  auto status = std::make_shared<std::function<void(const IqWriterStatus&)>>(
      [reports, thread_names](const IqWriterStatus& s) {
        reports->push_back(s);
        char name[32] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        // A set folds repeated names, so the later comparison with a single name fails if even one
        // report came from a different thread.
        thread_names->insert(name);
      });
  auto shared = std::make_shared<IqRecordingShared>();
  IqWriterState state = iq_writer_state(iq_recording_info(radio, centre, rate), tmp.path / "out",
                                        system_recording_fs(), status, manual, clock, shared);

  auto queue = IqWriterQueue(iq_queue_capacity(rate));
  auto writer = spawn_iq_writer(std::move(state), std::move(queue.receiver));
  ASSERT_TRUE(writer) << writer.error();

  IqWriterMessage::Start start;
  start.time = clock->now();
  // Raised before the send because the writer thread may take the message at once. The count is
  // expected back at zero after the join.
  shared->pending_starts.fetch_add(1);
  ASSERT_TRUE(queue.sender.send(IqWriterMessage{std::move(start)}));
  std::uint64_t sent = 0;
  sdr::IqBlock block;
  for (;;) {
    auto n = (*source)->read_chunk(block);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0 || block.empty()) break;
    std::vector<std::uint8_t> bytes;
    // Just the first *n samples of the block are converted. Each sample becomes two bytes, which
    // is why the byte total is halved when the side file's sample count is checked.
    append_cu8_bytes(bytes, std::span(block.data(), *n));
    sent += bytes.size();
    // A test may wait for room; the reader never does.
    ASSERT_TRUE(queue.sender.send(IqWriterMessage{IqWriterMessage::Chunk{std::move(bytes), 0, true}}));
  }
  // Stop travels in the same queue as the chunks, so it comes after the last of them. The join
  // must come before the files, the reports and the thread names are read.
  ASSERT_TRUE(queue.sender.send(IqWriterMessage{IqWriterMessage::Stop{gain_json(radio.gain), 0, false}}));
  queue.sender.close();
  ASSERT_TRUE(writer->join());

  const std::string stem = fmt::format("2026-01-15_183012_Gen_1_{}_{}", hz_toward_zero(centre), hz_toward_zero(rate));
  const fs::path recorded = tmp.path / "out" / "iq" / (stem + ".cu8");
  const fs::path side = tmp.path / "out" / "iq" / (stem + ".json");
  ASSERT_TRUE(fs::exists(recorded));
  const std::string original = read_file(signal);
  EXPECT_EQ(sent, original.size());
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not both
  // recordings in full.
  EXPECT_TRUE(read_file(recorded) == original) << "the recording differs from the generated signal";
  ASSERT_FALSE(reports->empty());
  EXPECT_FALSE(std::get<IqWriterStatus::Recording>(reports->back().kind).recording);
  EXPECT_EQ(std::get<IqWriterStatus::Recording>(reports->back().kind).bytes, original.size());
  EXPECT_EQ(shared->pending_starts.load(), 0u);
  EXPECT_EQ(*thread_names, std::set<std::string>{"orvek-iq-gen"});

  // Every JSON reader takes the side file.
  int rc = -1;
  const std::string jq = capture(fmt::format("/usr/bin/jq -c '[.sample_rate, .center_hz, .samples, .started_utc]' '{}'",
                                             side.string()),
                                 &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(jq, fmt::format("[{},{},{},\"20260115_093012045\"]\n", rate, centre, original.size() / 2));

  // sox reads the recording as two channels of unsigned bytes.
  const std::string sox = capture(fmt::format("/usr/bin/sox -t u8 -c 2 -r {} '{}' -n stat 2>&1",
                                              hz_toward_zero(rate), recorded.string()),
                                  &rc);
  EXPECT_EQ(rc, 0) << sox;
  const auto at = sox.find("Samples read:");
  ASSERT_NE(at, std::string::npos) << sox;
  // sox counts the values of both channels, so its figure equals the byte count and not the number
  // of IQ pairs. The 13 skips the length of "Samples read:", and stoull skips the blanks that
  // follow.
  EXPECT_EQ(std::stoull(sox.substr(at + 13)), original.size()) << sox;

  // Played back as a receiver configured with other rates: the side file's hold, and the bytes come back.
  const fs::path radio_json = tmp.path / "radio.json";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // iq-source opens the file.
  std::ofstream(radio_json) << fmt::format(
      R"({{"id":"p","label":"play","device":{{"type":"cu8","path":"{}"}},"center_hz":100000000,)"
      R"("sample_rate":1024000,"ppm":0.0,"gain":{{"type":"none"}},"gain_auto":false,"monitored":[]}})",
      recorded.string());
  const fs::path again = tmp.path / "o.cu8";
  const std::string lines = capture(fmt::format("'{}' --radio '{}' --speed 0 --write '{}' 2>&1", build_paths::iq_source,
                                                radio_json.string(), again.string()),
                                    &rc);
  ASSERT_EQ(rc, 0) << lines;
  EXPECT_TRUE(read_file(again) == original) << "the played-back bytes differ";
  // The first line of output has to be a JSON object. If there were no newline, find would give
  // npos and substr would take the whole text.
  auto first = json::parse(lines.substr(0, lines.find('\n')));
  ASSERT_TRUE(first) << lines.substr(0, 200);
  ASSERT_NE(first->find("rate_hz"), nullptr);
  EXPECT_EQ(first->find("rate_hz")->as_f64(), rate);
  EXPECT_EQ(first->find("center_hz")->as_f64(), centre);
}

}  // namespace
}  // namespace orvek::engine
