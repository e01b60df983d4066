// The JSON-lines files as the engine's writer leaves them, read back by the program's own file list and reader,
// while they grow.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app_core/files.h"
#include "base/json/parse.h"
#include "engine/jsonl.h"
#include "engine/stats_lines.h"
#include "engine/tests/fault_fs.h"
#include "temp_folder.h"

namespace orvek::app {
namespace {

using engine::JsonlKind;

// Only `si` differs between records, so a mix-up of lines shows up in a comparison. Each hex field
// has 84 digits, two to a byte: 42 bytes.
engine::FrameRecord frame(std::uint64_t si) {
  engine::FrameRecord r;
  r.ts = "2024-05-01T12:00:00.000+09:00";
  r.radio = "r1";
  r.ch = "下り 1";
  r.si = si;
  r.kind = engine::FrameKind::Idle;
  r.raw_hex = std::string(84, '0');
  r.payload_hex = std::string(84, 'f');
  return r;
}

class RecordedLines : public ::testing::Test {
 protected:
  // Shared with the writer, so a test can still move the time or set faults once the writer
  // exists. Noon leaves the day in the file names unchanged by the 90 seconds the second test
  // advances.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(
      ZonedTime::at(1714532400, 0, TimeZone::fixed(9 * 3600)));  // 2024-05-01T12:00:00+09:00
  std::shared_ptr<engine::testing::FaultFs> fault_ = std::make_shared<engine::testing::FaultFs>();
  testing::TempFolder dir_;
};

TEST_F(RecordedLines, TheFileListAndReaderTakeWhatTheWriterAppends) {
  engine::JsonlWriter w(dir_.path(), 3, clock_, fault_);
  std::string line;
  engine::frames_line(line, frame(1));
  // A returned value means an error, so false is success.
  ASSERT_FALSE(w.append_line("下り 1", JsonlKind::Frames, line));
  const std::vector<std::string> stats{
      engine::stats_channel_line("2024-05-01T12:00:00.000+09:00", "r1", "下り 1", {1, 0, 0, 16, 1, 0}),
      engine::stats_radio_line("2024-05-01T12:00:00.000+09:00", "r1", {}),
  };
  // The stats lines bypass `w`: their day is passed as text, not taken from the clock.
  ASSERT_FALSE(engine::append_stats_lines(dir_.path(), "2024-05-01", stats));

  const auto listed = files::scan_output_dir(dir_.path());
  ASSERT_EQ(listed.size(), 2u);
  // The indexes rely on this order; in bytes, 's' sorts before the first UTF-8 byte of "下".
  EXPECT_EQ(listed[0].name, "2024-05-01_stats.jsonl");
  EXPECT_EQ(listed[0].kind, OutputKind::stats);
  EXPECT_EQ(listed[1].name, "2024-05-01_下り_1.frames.jsonl");
  EXPECT_EQ(listed[1].kind, OutputKind::frames);
  EXPECT_EQ(listed[1].business_day, "2024-05-01");
  // The channel as the file name spells it, with an underscore for the space in "下り 1".
  EXPECT_EQ(listed[1].channel, "下り_1");

  auto chunk = files::read_jsonl_in(dir_.path(), listed[1].name, 0, 1 << 20);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->lines, std::vector<std::string>{line});
  // The file grows; reading on from where the reader stopped gives just the new line.
  std::string next;
  engine::frames_line(next, frame(2));
  ASSERT_FALSE(w.append_line("下り 1", JsonlKind::Frames, next));
  // Without a next offset, the second line starts after the first one's bytes plus its newline.
  chunk = files::read_jsonl_in(dir_.path(), listed[1].name, chunk->next_offset.value_or(line.size() + 1), 1 << 20);
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->lines, std::vector<std::string>{next});

  const auto s = files::read_jsonl_in(dir_.path(), listed[0].name, 0, 1 << 20);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->lines, stats);
}

// After a write that failed half-way the reader loses that one line, not also the line after it.
TEST_F(RecordedLines, AHalfWrittenLineCostsTheReaderOnlyThatLine) {
  // Counted from 0, so the append with `i == 1` is the one that fails.
  fault_->write_faults = {{1, engine::testing::FaultFs::Fault::Half}};
  engine::JsonlWriter w(dir_.path(), 3, clock_, fault_);
  std::vector<std::string> lines(3);
  for (std::uint64_t i = 0; i < 3; ++i) {
    engine::frames_line(lines[i], frame(i));
    const auto e = w.append_line("c", JsonlKind::Frames, lines[i]);
    EXPECT_EQ(e.has_value(), i == 1);
    clock_->advance(std::chrono::seconds(30));
  }
  const auto chunk = files::read_jsonl_in(dir_.path(), "2024-05-01_c.frames.jsonl", 0, 1 << 20);
  ASSERT_TRUE(chunk);
  // Three, since the fragment ends in a line break of its own; joined to the third line it would
  // leave two.
  ASSERT_EQ(chunk->lines.size(), 3u);
  EXPECT_EQ(chunk->lines[0], lines[0]);
  // An object cut short is not valid JSON, which is how a reader can tell the fragment.
  EXPECT_FALSE(json::parse(chunk->lines[1]));
  EXPECT_EQ(chunk->lines[2], lines[2]);
}

}  // namespace
}  // namespace orvek::app
