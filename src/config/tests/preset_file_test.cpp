// The preset file reader and writer: version check, shapes, the reasons given, and render -> parse being the
// identity (also as Python's tomllib reads the rendered files).

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/json/parse.h"
#include "config/config.h"
#include "config/preset_file.h"
#include "config/preset_validate.h"

namespace {

using namespace orvek;
using namespace orvek::config;

// The raw string opens with a newline, which becomes the blank line between the header keys and
// the first table. The render test compares against this text byte for byte, so its key order and
// spacing are part of the expected layout. u1 has no pair key, which must read as an unset
// optional.
constexpr std::string_view kChannels = R"(
[[channels]]
id = "d1"
name = "下り 1"
freq_hz = 335012500
direction = "down"
kind = "data"
group = "東京"
pair = "u1"

[[channels]]
id = "u1"
name = "上り 1"
freq_hz = 335512500
direction = "up"
kind = "voice"
group = "東京"
)";

// The head has to come first: in TOML, a key placed after a [[channels]] line belongs to that
// channel and not to the top level.
std::string file(std::string_view head) { return std::string(head) + std::string(kChannels); }
const std::string kGood = file("format = 1\nlabel = \"東京\"\ncenter_hz = 335000000\ntables = \"orv-std\"\n");

// The body that kGood must parse to. The initializers follow the member order of the struct, where
// pair comes before group, the reverse of their order in the file.
PresetBody good_body() {
  return {"東京", 335000000, "orv-std",
          {{"d1", "下り 1", 335012500, Direction::Down, ChannelKind::Data, "u1", "東京"},
           {"u1", "上り 1", 335512500, Direction::Up, ChannelKind::Voice, std::nullopt, "東京"}}};
}

// Returns the refusal reason for a text that must not parse. If it does parse, the expectation
// fails with the text shown, and the empty result makes the caller's check fail too.
std::string reason(std::string_view text) {
  auto r = parse_preset_file(text);
  EXPECT_FALSE(r) << text;
  return r ? std::string() : r.error();
}

TEST(PresetFile, ReadsTheLayoutAndItsEquivalents) {
  auto r = parse_preset_file(kGood);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, good_body());

  const std::string inline_channels =
      "format = 1\nlabel = \"東京\"\ncenter_hz = 335000000\ntables = \"orv-std\"\n"
      "channels = [{ id = \"d1\", name = \"下り 1\", freq_hz = 335012500, direction = \"down\", kind = \"data\","
      " group = \"東京\", pair = \"u1\" },\n"
      "  { kind = \"voice\", id = \"u1\", name = \"上り 1\", freq_hz = 335512500, direction = \"up\", group = '東京' }]\n";
  // Each variant must give the same body as kGood: one or three leading byte order marks, a
  // comment with format 0 and digit separators, and inline channel tables with reordered keys and
  // a single-quoted string.
  const std::string variants[] = {
      "\xEF\xBB\xBF" + kGood,
      "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF" + kGood,
      file("# comment\nformat = 0\nlabel = \"東京\"\ncenter_hz = 335_000_000\ntables = \"orv-std\"\n"),
      inline_channels,
  };
  for (const auto& v : variants) {
    auto b = parse_preset_file(v);
    ASSERT_TRUE(b) << v << "\n" << b.error();
    EXPECT_EQ(*b, good_body());
  }
}

TEST(PresetFile, MissingTablesIsTheDefaultAndEmptyTablesIsRefused) {
  // An absent tables key takes the default, while a key that is present but empty is checked like
  // a written value and refused.
  auto b = parse_preset_file(file("format = 1\nlabel = \"x\"\ncenter_hz = 335000000\n"));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->tables, default_tables());
  EXPECT_EQ(reason(file("format = 1\nlabel = \"x\"\ncenter_hz = 335000000\ntables = \"\"\n")),
            "tables は小文字の英数字、-、_ で指定してください: ");
}

TEST(PresetFile, NewerFormatIsRefusedBeforeAnythingElse) {
  // The unknown key note would be an error of its own in format 1. Getting the version message
  // instead shows that the version is judged before the keys are checked.
  EXPECT_EQ(reason(file("format = 2\nlabel = \"x\"\ncenter_hz = 1\nnote = \"a key of a later version\"\n")),
            "このファイルは新しい版のアプリが必要です（format = 2）");
  // The label and channels are missing here as well, and still the version is what gets reported.
  // 4294967295 is the largest unsigned 32-bit value, the top of the range that the first pass
  // reads.
  EXPECT_EQ(reason("format = 4294967295\n"), "このファイルは新しい版のアプリが必要です（format = 4294967295）");
  // Unreadable TOML is a TOML problem even with a newer format.
  EXPECT_TRUE(reason("format = 2\nlabel = \n").starts_with("TOML: ")) << reason("format = 2\nlabel = \n");
  // Beyond the readable range the first pass fails quietly and the second names the value.
  EXPECT_TRUE(reason(file("format = 4294967296\nlabel = \"x\"\ncenter_hz = 1\n")).starts_with("TOML: invalid value"));
}

TEST(PresetFile, ReasonsForShapeProblems) {
  // This head has no channels, so it fails by itself with the missing channels message. Cases
  // needing another fault add their own channels, so that the intended problem is the one
  // reported.
  const std::string head = "format = 1\nlabel = \"x\"\ncenter_hz = 335000000\n";
  struct Case {
    std::string text;
    std::string starts;  // the reason begins with this
  };
  // The order of checks shows in the rows: with both format and label absent, the label is named,
  // and a missing format is reported just when the other fields are in shape. A note added after
  // file(head) falls inside the last channel table, so that row tests unknown channel keys and not
  // top-level ones.
  const Case cases[] = {
      {file("format = -1\nlabel = \"x\"\ncenter_hz = 1\n"), "TOML: invalid value: integer `-1`"},
      {file("format = 1.0\nlabel = \"x\"\ncenter_hz = 1\n"), "TOML: invalid type: float, expected an integer for key `format`"},
      {file("format = \"1\"\nlabel = \"x\"\ncenter_hz = 1\n"), "TOML: invalid type: string, expected an integer"},
      {file("label = \"x\"\ncenter_hz = 1\n"), "format がありません"},
      {file("center_hz = 1\n"), "TOML: missing field `label`"},
      {head, "TOML: missing field `channels`"},
      {file("format = 1\nlabel = \"x\"\ncenter_hz = 1\nnote = 1\n"), "TOML: unknown field `note`"},
      {head + "[channels]\nid = \"a\"\n", "TOML: invalid type: table, expected an array of channel tables"},
      {head + "channels = [1]\n", "TOML: invalid type: integer `1`, expected a channel table"},
      {file(head) + "note = \"x\"\n", "TOML: unknown field `note`"},
      {head + "[[channels]]\nid = \"a\"\nname = \"n\"\nfreq_hz = 1\ndirection = \"left\"\nkind = \"data\"\ngroup = \"g\"\n",
       "TOML: unknown variant `left`, expected `down` or `up`"},
      {head + "[[channels]]\nid = \"a\"\nname = \"n\"\nfreq_hz = 1\ndirection = \"up\"\nkind = \"talk\"\ngroup = \"g\"\n",
       "TOML: unknown variant `talk`"},
      {head + "[[channels]]\nid = \"a\"\nname = \"n\"\nfreq_hz = 1\ndirection = \"up\"\nkind = \"data\"\n",
       "TOML: missing field `group`"},
      {head + "[[channels]]\nid = \"a\"\nname = \"n\"\nfreq_hz = -5\ndirection = \"up\"\nkind = \"data\"\ngroup = \"g\"\n",
       "TOML: invalid value: integer `-5`"},
      // Problems the TOML reader itself finds.
      {"format = 1\nformat = 1\n", "TOML: "},
      {"format = 99999999999999999999\n", "TOML: "},
      {"label = \"\xFF\"\n", "TOML: "},
      {"label = \"x\n", "TOML: "},
  };
  for (const auto& c : cases) {
    const std::string r = reason(c.text);
    EXPECT_TRUE(r.starts_with(c.starts)) << c.text << "\n -> " << r;
  }
  // Quoted input stays one printable line.
  EXPECT_EQ(reason("format = 1\nlabel = \"x\"\ncenter_hz = 1\nchannels = []\n\"a\\nb\" = 1\n"),
            "TOML: unknown field `a\\u{a}b`, expected one of `format`, `label`, `center_hz`, `tables`, `channels` at "
            "line 5, column 10");
  // Positions are named where the reader knows them.
  EXPECT_NE(reason(file("format = 1\nlabel = \"x\"\ncenter_hz = 1\nnote = 1\n")).find("line 4"), std::string::npos);
}

TEST(PresetFile, ContentProblemsAreJoined) {
  // Both values have the right types, so they pass the shape stage and reach the content checks. A
  // label of one space counts as empty, and both reasons arrive in one string joined by a
  // semicolon.
  EXPECT_EQ(reason(file("format = 1\nlabel = \" \"\ncenter_hz = 0\n")),
            "label が空です; center_hz は正の整数にしてください");
}

TEST(PresetFile, RendersTheFixedLayout) {
  auto text = render_preset_file(good_body());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "format = 1\nlabel = \"東京\"\ncenter_hz = 335000000\ntables = \"orv-std\"\n" + std::string(kChannels));
}

// Bodies that strain string quoting and number limits, shared by the round trip through our own
// parser and the one through Python.
std::vector<PresetBody> awkward_bodies() {
  PresetBody quotes = good_body();
  // Mixes both quote kinds, a backslash, a tab, a newline and control characters, including 0x7f,
  // which TOML does not allow unescaped in a string.
  quotes.label = "a \"quoted\" \\ label\twith\ncontrols\x01\x1f\x7f and 'single' ones";
  quotes.channels[0].name = "C:\\path\"x\"";
  // The ideographic space and the no-break space at the ends must come back as they are, so
  // neither side may trim them.
  quotes.channels[0].group = "\u3000group\u00a0";
  quotes.channels[1].pair = "d1";
  quotes.tables = "a_b-9";
  PresetBody big = good_body();
  big.center_hz = kMaxPresetHz;
  big.channels[0].freq_hz = 1;
  big.channels[1].kind = ChannelKind::Common;
  // Contains the delimiters of both multi-line string forms, so the renderer cannot just wrap the
  // name in either one.
  big.channels[1].name = "'''\"\"\"";
  return {good_body(), quotes, big};
}

TEST(PresetFile, RenderThenParseIsTheIdentity) {
  for (const PresetBody& b : awkward_bodies()) {
    auto text = render_preset_file(b);
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->starts_with("format = 1\n"));
    auto back = parse_preset_file(*text);
    ASSERT_TRUE(back) << *text << "\n" << back.error();
    EXPECT_EQ(*back, b) << *text;
  }
}

TEST(PresetFile, RenderRefusesWhatTomlCannotHold) {
  PresetBody b = good_body();
  b.channels[0].name = "bad \xFF";
  auto r = render_preset_file(b);
  ASSERT_FALSE(r);
  // The reason has to name the offending field, not just say that rendering failed.
  EXPECT_NE(r.error().find("name"), std::string::npos);
  b = good_body();
  // This is 2^63, one more than a signed 64-bit integer can hold.
  b.center_hz = 9223372036854775808ULL;
  EXPECT_FALSE(render_preset_file(b));
  b.center_hz = 9223372036854775807ULL;  // the largest TOML integer still writes
  EXPECT_TRUE(render_preset_file(b));
}

// Python's own TOML reader must see in the rendered files exactly the body we wrote.
TEST(PresetFile, PythonTomllibReadsRenderedFilesAlike) {
  const char* python = "/usr/bin/python3";
  // Just a missing interpreter skips the test. One that is present but cannot import tomllib exits
  // with an error and fails at the pclose check.
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "no /usr/bin/python3";
  // The process id keeps test processes running at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("orvek-preset-py-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto bodies = awkward_bodies();
  std::string args;
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    const auto path = dir / (std::to_string(i) + ".toml");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream(path, std::ios::binary) << *render_preset_file(bodies[i]);
    args += " '" + path.string() + "'";
  }
  // The shell passes the script in single quotes, so the script itself uses double quotes only.
  // json.dumps escapes newlines inside strings, so each file gives exactly one output line, in the
  // order of the arguments.
  const std::string cmd = std::string(python) +
                          " -c 'import sys, json, tomllib\n"
                          "for p in sys.argv[1:]:\n"
                          "  print(json.dumps(tomllib.load(open(p, \"rb\")), ensure_ascii=False))'" + args;
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // pclose waits for the child and returns its status, where zero means a normal exit with code 0.
  // A failure here returns before remove_all, so the rendered files stay on disk.
  ASSERT_EQ(::pclose(pipe), 0) << out;
  std::filesystem::remove_all(dir);

  std::size_t line_start = 0;
  for (const PresetBody& b : bodies) {
    // Line i of the output belongs to bodies[i]. A missing newline means that Python printed fewer
    // lines than there are bodies.
    const std::size_t end = out.find('\n', line_start);
    ASSERT_NE(end, std::string::npos);
    auto v = json::parse(std::string_view(out).substr(line_start, end - line_start));
    line_start = end + 1;
    ASSERT_TRUE(v);
    // The file's keys are exactly the body's, so the JSON reader of the body takes them (format aside).
    EXPECT_EQ(v->find("format")->as_u64(), 1u);
    auto got = read_preset_body(*v);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, b);
  }
}

}  // namespace

namespace {

// Non-ASCII text right after a line-ending backslash once reached a range toml++ marks unreachable (the UBSan
// build stopped there); it must read as plain text.
TEST(PresetFile, NonAsciiAfterALineEndingBackslash) {
  // The backslash at the end of the line drops the newline and the two spaces after it, so the
  // label begins directly with the Japanese comma.
  auto b = parse_preset_file(file("format = 1\nlabel = \"\"\"\\\n  、東京\"\"\"\ncenter_hz = 335000000\n"));
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->label, "、東京");
  // Here the non-ASCII letter follows a closed string, where TOML allows no further text, so it
  // must end as an ordinary parse error.
  const std::string r = reason("format = 1\nlabel = \"x\" é\n");
  EXPECT_TRUE(r.starts_with("TOML: ")) << r;
}

}  // namespace
