/*
 * Pins down the exact text of the engine's JSON lines and file names. Two sample records stand
 * beside the lines expected from them; the tests compare the line builders with that text, then
 * check that event_json carries the same bytes as its "rec" member. Statistics lines are built
 * from raw counters, including counters that went backwards. The last test sends both sample lines
 * and several statistics lines through the real jq and Python, so it needs both tools under
 * /usr/bin.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/events.h"
#include "engine/jsonl.h"
#include "engine/stats_lines.h"
#include "run_tool.h"

namespace orvek::engine {
namespace {

const std::string kTs = "2024-05-01T12:34:56.789+09:00";

// Slot and burst_frame stay unset while fec_bits and corrected are set to 0, so the expected line
// can tell an absent value, which is left out, from a zero, which is kept.
FrameRecord voice_frame() {
  FrameRecord r;
  r.ts = kTs;
  r.radio = "r1";
  r.ch = "下り1";
  r.dir = config::Direction::Down;
  r.freq_hz = 280'012'500;
  r.si = 123'456;
  r.kind = FrameKind::Voice;
  r.subframes = {0, 0, 0};
  // JSON has no NaN, so this has to come out as null and not vanish from the line.
  r.midamble = std::numeric_limits<float>::quiet_NaN();
  r.gridlock = 0.5f;
  r.amp_ratio = 1.0f;
  r.timing_off = -3;
  r.code_ok = false;
  r.corrected = 0;
  r.fec_bits = 0;
  r.raw_hex = std::string(84, '0');
  r.payload_hex = std::string(84, 'a');
  return r;
}

DataRecord message() {
  DataRecord r;
  r.ts = kTs;
  r.radio = "r1";
  r.ch = "c";
  r.dir = RecordDir::Common;
  r.si = 7;
  r.kind = "call_setup";
  // Mixes characters that need escaping with some that don't: the expected line escapes the quotes
  // and the tab but keeps the slash and the Japanese text as they are.
  r.summary = "呼出 \"A\"/B\t";
  // Members added b before a, inside and out.
  r.detail = json::Value(json::Object{
      {"b", json::Value(2.5)},
      {"a", json::Value(json::Object{{"y", json::Value(json::Array{json::Value(true), json::Value()})},
                                     {"x", json::Value(std::uint64_t{1})}})},
  });
  return r;
}

// Member order is part of the expectation, since the comparison is on the whole string and not on
// parsed JSON.
const std::string kFramesLine =
    "{\"ts\":\"2024-05-01T12:34:56.789+09:00\",\"radio\":\"r1\",\"ch\":\"下り1\",\"dir\":\"down\","
    "\"freq_hz\":280012500,\"si\":123456,\"kind\":\"voice\",\"subframes\":[0,0,0],\"midamble\":null,"
    "\"gridlock\":0.5,\"amp_ratio\":1.0,\"timing_off\":-3,\"code_ok\":false,\"corrected\":0,\"fec_bits\":0,"
    "\"raw_hex\":\"" +
    std::string(84, '0') + "\",\"payload_hex\":\"" + std::string(84, 'a') + "\"}";

const std::string kEventsLine =
    "{\"ts\":\"2024-05-01T12:34:56.789+09:00\",\"radio\":\"r1\",\"ch\":\"c\",\"dir\":\"common\",\"si\":7,"
    "\"kind\":\"call_setup\",\"summary\":\"呼出 \\\"A\\\"/B\\t\","
    "\"detail\":{\"a\":{\"x\":1,\"y\":[true,null]},\"b\":2.5}}";

TEST(JsonlLines, FramesLineLeavesOutWhatIsAbsentAndKeepsZeros) {
  EXPECT_EQ(frames_line(voice_frame()), kFramesLine);
  // With a slot and a frame label they stand after "kind"; without a FEC value "fec_bits" goes.
  FrameRecord r = voice_frame();
  // Zero is a real slot number here: the member must appear because the slot is set, whatever its
  // value.
  r.slot = 0;
  r.burst_frame = "f";
  r.fec_bits.reset();
  const std::string line = frames_line(r);
  EXPECT_NE(line.find("\"kind\":\"voice\",\"slot\":0,\"burst_frame\":\"f\",\"subframes\":[0,0,0],"), std::string::npos);
  EXPECT_NE(line.find("\"corrected\":0,\"raw_hex\""), std::string::npos);
  EXPECT_EQ(line.find("fec_bits"), std::string::npos);
}

TEST(JsonlLines, EventsLineSortsDetailAtEveryLevel) { EXPECT_EQ(events_line(message()), kEventsLine); }

TEST(JsonlLines, LinesAreTheEventsRecordsAndReuseTheBuffer) {
  const FrameRecord f = voice_frame();
  const DataRecord d = message();
  // Old content shows that the buffer overload replaces what it finds. If it appended, "left over"
  // would end up inside the expected text and the comparison would fail.
  std::string buf = "left over";
  frames_line(buf, f);
  EXPECT_EQ(event_json(FrameEvent{"r1", f.ch, f}), "{\"type\":\"frame\",\"radio_id\":\"r1\",\"channel_id\":\"下り1\",\"rec\":" + buf + "}");
  events_line(buf, d);
  EXPECT_EQ(event_json(DataEvent{"r1", d.ch, d}), "{\"type\":\"data\",\"radio_id\":\"r1\",\"channel_id\":\"c\",\"rec\":" + buf + "}");
}

TEST(JsonlLines, FileNames) {
  // Slash and colon are dropped, while the space becomes an underscore, so "a/b:c d" turns into
  // "abc_d".
  EXPECT_EQ(jsonl_file_name("2024-05-01", "a/b:c d", JsonlKind::Frames), "2024-05-01_abc_d.frames.jsonl");
  EXPECT_EQ(jsonl_file_name("2024-05-01", "", JsonlKind::Frames), "2024-05-01_.frames.jsonl");
  EXPECT_EQ(jsonl_file_name("2024-05-01", "?*", JsonlKind::Events), "2024-05-01_.events.jsonl");
  // The three bytes are the UTF-8 form of the ideographic space U+3000, replaced by an underscore
  // like a plain space. The literal is split because a hex escape takes in all hex digits after
  // it, so the "1" would otherwise join \x80.
  EXPECT_EQ(jsonl_file_name("2024-05-01", "下り\xE3\x80\x80" "1", JsonlKind::Events), "2024-05-01_下り_1.events.jsonl");
  EXPECT_EQ(stats_file_name("2024-05-01"), "2024-05-01_stats.jsonl");
}

TEST(StatsLines, ChannelLineDividesExpectedAndLeavesOutNoGridCarried) {
  // The expected counter is divided by 16 and rounded down: 1400 / 16 = 87.5 gives 87, and 15
  // further down gives 0. A grid_carried of 0 leaves its member out.
  ChannelCounters c{10, 8, 3, 1400, 7, 0};
  EXPECT_EQ(stats_channel_line(kTs, "r1", "ch-1", c),
            "{\"ts\":\"2024-05-01T12:34:56.789+09:00\",\"radio\":\"r1\",\"ch\":\"ch-1\",\"frames\":10,\"received\":8,"
            "\"events\":3,\"expected\":87,\"verified\":7}");
  c.grid_carried = 2;
  c.expected = 15;
  EXPECT_EQ(stats_channel_line(kTs, "r1", "ch-1", c),
            "{\"ts\":\"2024-05-01T12:34:56.789+09:00\",\"radio\":\"r1\",\"ch\":\"ch-1\",\"frames\":10,\"received\":8,"
            "\"events\":3,\"expected\":0,\"verified\":7,\"grid_carried\":2}");
  // Expected and grid_carried counts alone don't earn a channel a line, even at 1600 and 1; a
  // single event does.
  EXPECT_FALSE(channel_has_stats_line({0, 0, 0, 1600, 0, 1}));
  EXPECT_TRUE(channel_has_stats_line({0, 0, 1, 0, 0, 0}));
}

TEST(StatsLines, RadioLineWithAndWithoutItsOptionalMembers) {
  struct Case {
    RadioPeriod p;
    const char* tail;  // after "radio"
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Counts come in pairs, the current value and then its base. In the first case 12 - 10 gives
  // dropped 2, 4 - 4 gives overflow 0, and (1250 - 1000) / (2'000'000 - 1'000'000) gives the clip
  // ratio 0.00025.
  const Case cases[] = {
      // 250 of 1,000,000 clipped, a gain range
      {{0.5f, 12, 10, 4, 4, 1250, 1000, 2'000'000, 1'000'000, GainRange{-12.5f, 30.0f}},
       "\"queue_fill_max\":0.5,\"dropped\":2,\"overflow\":0,\"clip_ratio\":0.00025,\"gain_db_min\":-12.5,"
       "\"gain_db_max\":30.0}"},
      // nothing counted, no gain; counts reset below their bases give 0
      {{0.0f, 3, 10, 1, 5, 7, 9, 100, 100, std::nullopt},
       "\"queue_fill_max\":0.0,\"dropped\":0,\"overflow\":0}"},
      // counted went backwards: no ratio; clipped went backwards with counted growing: 0.0
      {{0.25f, 0, 0, 0, 0, 5, 9, 50, 60, std::nullopt}, "\"queue_fill_max\":0.25,\"dropped\":0,\"overflow\":0}"},
      {{0.25f, 0, 0, 0, 0, 5, 9, 70, 60, std::nullopt},
       "\"queue_fill_max\":0.25,\"dropped\":0,\"overflow\":0,\"clip_ratio\":0.0}"},
      // not finite: null
      {{nan, 0, 0, 0, 0, 0, 0, 0, 0, GainRange{nan, INFINITY}},
       "\"queue_fill_max\":null,\"dropped\":0,\"overflow\":0,\"gain_db_min\":null,\"gain_db_max\":null}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stats_radio_line(kTs, "r1", c.p), "{\"ts\":\"" + kTs + "\",\"radio\":\"r1\"," + c.tail) << c.tail;
}

// The line as jq 1.6 prints it: whole numbers lose their ".0" (outside strings).
std::string as_jq_prints(const std::string& line) {
  // Walks the line once, tracking whether it is inside a string, so that text such as "1.0" in a
  // summary would be left alone.
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (in_string) {
      // An escape is copied as a pair; otherwise the \" in the events line would look like the end
      // of the string.
      if (c == '\\' && i + 1 < line.size()) {
        out += c;
        out += line[++i];
        continue;
      }
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '.' && i > 0 && std::isdigit(static_cast<unsigned char>(line[i - 1])) && i + 2 < line.size() &&
               line[i + 1] == '0' && std::string_view(",]}").find(line[i + 2]) != std::string_view::npos) {
      // Skips the dot here and the zero through the loop's own step. "30.0}" becomes "30}", while
      // 0.5 and 0.00025 stay, as their dot isn't followed by a single 0 and a closing character.
      ++i;
      continue;
    }
    out += c;
  }
  return out;
}

// What the program writes is what jq and Python read: Python writes every line back byte for byte, jq too except
// that it drops the ".0" of whole numbers.
TEST(JsonlLines, JqAndPythonReadTheLinesUnchanged) {
  std::vector<std::string> lines{kFramesLine, kEventsLine,
                                 stats_channel_line(kTs, "r1", "下り1", {10, 8, 3, 1400, 7, 2}),
                                 stats_radio_line(kTs, "r1", {0.5f, 12, 10, 4, 4, 1250, 1000, 2'000'000, 1'000'000,
                                                              GainRange{-12.5f, 30.0f}}),
                                 stats_radio_line(kTs, "r1", {0.0f, 3, 10, 1, 5, 7, 9, 100, 100, std::nullopt})};
  std::string text;
  for (const auto& l : lines) text += l + '\n';
  testing::TempFile file("lines.jsonl");
  file.write(text);
  // Compact output (-c) keeps one record per line, which the comparison by index below relies on.
  const auto jq = testing::lines_of(testing::run_and_capture("/usr/bin/jq -c . " + file.path().string()));
  // Python's defaults would escape the Japanese text and put spaces after commas and colons, so
  // both are turned off to get the same bytes back.
  const auto py = testing::lines_of(testing::run_and_capture(
      "/usr/bin/python3 -c 'import json,sys\n"
      "for l in sys.stdin:\n"
      "  print(json.dumps(json.loads(l), ensure_ascii=False, separators=(\",\",\":\")))' < " +
      file.path().string()));
  // A tool that stops early gives fewer lines; checking the counts first keeps the loop from
  // indexing past the end.
  ASSERT_EQ(jq.size(), lines.size());
  ASSERT_EQ(py.size(), lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(py[i], lines[i]);
    EXPECT_EQ(jq[i], as_jq_prints(lines[i]));
  }
}

}  // namespace
}  // namespace orvek::engine
