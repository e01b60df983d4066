// The checks of a preset's contents: every message, the order they come in, and the channel they belong to.

#include <gtest/gtest.h>

#include "base/json/write.h"
#include "config/preset_validate.h"

namespace {

using namespace orvek::config;

// Without a name, one is built from the id and frequency, such as "n-a-1", so that cases about ids
// or frequencies don't also trigger the duplicate name message. It must be built before id is
// moved from. An empty name can't be passed through here, as it is replaced.
Channel ch(std::string id, std::uint64_t freq, std::string name = "", std::optional<std::string> pair = {}) {
  if (name.empty()) name = "n-" + id + "-" + std::to_string(freq);
  return {std::move(id), std::move(name), freq, Direction::Down, ChannelKind::Data, std::move(pair), "g"};
}

// The starting point for the tests that change one thing: whatever message appears then comes from
// that change.
PresetBody good() { return {"東京", 335'000'000, "orv-std", {ch("a", 335'100'000), ch("b", 335'200'000)}}; }

using Errors = std::vector<PresetError>;
// The index is the channel's zero-based position in the list; an error about the preset itself has
// no index.
PresetError at(std::size_t k, std::string m) { return {k, std::move(m)}; }
PresetError whole(std::string m) { return {std::nullopt, std::move(m)}; }

TEST(ValidatePreset, AcceptsAGoodPresetAsWritten) { EXPECT_TRUE(validate_preset(good()).empty()); }

// All four problems are reported together, so the checks don't stop at the first. The empty tables
// value leaves nothing after the colon of its message.
TEST(ValidatePreset, PresetLevelProblemsInOrder) {
  PresetBody b{"", 0, "", {}};
  EXPECT_EQ(validate_preset(b), (Errors{whole("label が空です"), whole("center_hz は正の整数にしてください"),
                                        whole("tables は小文字の英数字、-、_ で指定してください: "),
                                        whole("channels を 1 つ以上指定してください")}));
}

TEST(ValidatePreset, PresetLevelCases) {
  struct Case {
    const char* what;
    void (*change)(PresetBody&);
    Errors expected;
  };
  // The limit is inclusive: 100'000'000'000 passes and one hertz more is refused. Blankness covers
  // U+3000 as well as ASCII spaces, while tables accepts ASCII only, so "orvé" fails on its last
  // letter.
  const Case cases[] = {
      {"ideographic spaces are blank", [](PresetBody& b) { b.label = "\u3000\u3000"; }, {whole("label が空です")}},
      {"100 GHz is allowed", [](PresetBody& b) { b.center_hz = 100'000'000'000ULL; }, {}},
      {"above 100 GHz", [](PresetBody& b) { b.center_hz = 100'000'000'001ULL; },
       {whole("center_hz は 100 GHz 以下にしてください")}},
      {"uppercase tables", [](PresetBody& b) { b.tables = "Orv"; },
       {whole("tables は小文字の英数字、-、_ で指定してください: Orv")}},
      {"non-ASCII tables", [](PresetBody& b) { b.tables = "orvé"; },
       {whole("tables は小文字の英数字、-、_ で指定してください: orvé")}},
      {"lowercase, digits, underscore", [](PresetBody& b) { b.tables = "abc_09-x"; }, {}},
  };
  for (const auto& c : cases) {
    PresetBody b = good();
    c.change(b);
    EXPECT_EQ(validate_preset(b), c.expected) << c.what;
  }
}

// Within a duplicate group the first channel goes unreported and each later one gets a message:
// three channels with id "a" give errors at 1 and 2.
TEST(ValidatePreset, ChannelCases) {
  struct Case {
    const char* what;
    std::vector<Channel> channels;
    Errors expected;
  };
  // A value already refused isn't also called a duplicate: two channels at 100'000'000'001 Hz get
  // only the limit message. Names are compared in their file-name form, so "下り 1" collides with
  // "下り_1" and the message shows that form. A pair is looked up among the ids as written, so "B"
  // is found although that id is itself invalid.
  const Case cases[] = {
      {"three equal ids",
       {ch("a", 1), ch("a", 2), ch("a", 3)},
       {at(1, "id が重複しています: a"), at(2, "id が重複しています: a")}},
      {"invalid ids never count as duplicates",
       {ch("A", 1), ch("A", 2)},
       {at(0, "id は小文字の英数字、-、_ で指定してください: A"), at(1, "id は小文字の英数字、-、_ で指定してください: A")}},
      {"zero frequencies are not duplicates",
       {ch("a", 0), ch("b", 0)},
       {at(0, "freq_hz は正の整数にしてください"), at(1, "freq_hz は正の整数にしてください")}},
      {"frequency bounds",
       {ch("a", 100'000'000'000ULL), ch("b", 100'000'000'001ULL), ch("c", 100'000'000'001ULL)},
       {at(1, "freq_hz は 100 GHz 以下にしてください"), at(2, "freq_hz は 100 GHz 以下にしてください")}},
      {"duplicate frequency shows Hz", {ch("a", 335'012'500), ch("b", 335'012'500)},
       {at(1, "freq_hz が重複しています: 335012500")}},
      {"space and underscore share a file name",
       {ch("a", 1, "下り 1"), ch("b", 2, "下り_1")},
       {at(1, "name が重複しています: 下り_1")}},
      {"slash is removed", {ch("a", 1, "a/b"), ch("b", 2, "ab")}, {at(1, "name が重複しています: ab")}},
      {"name of unsafe characters only", {ch("a", 1, "?/|")}, {at(0, "name が空、またはファイル名に使えない文字だけです")}},
      {"pair to itself", {ch("a", 1, "", "a")}, {at(0, "pair のチャンネルがありません: a")}},
      {"pair differs in case", {ch("a", 1, "", "B"), ch("b", 2)}, {at(0, "pair のチャンネルがありません: B")}},
      {"pair to an invalid but existing id", {ch("a", 1, "", "B"), ch("B", 2)},
       {at(1, "id は小文字の英数字、-、_ で指定してください: B")}},
      {"mutual pair", {ch("a", 1, "", "b"), ch("b", 2, "", "a")}, {}},
  };
  for (const auto& c : cases) {
    PresetBody b = good();
    // Only the channels are replaced; the label, center frequency and tables stay valid and add no
    // messages.
    b.channels = c.channels;
    EXPECT_EQ(validate_preset(b), c.expected) << c.what;
  }
}

TEST(ValidatePreset, BlankGroup) {
  PresetBody b = good();
  b.channels[1].group = "   ";
  EXPECT_EQ(validate_preset(b), (Errors{at(1, "group が空です")}));
}

// The order within a channel is id, frequency, name, group, pair. The channel is written out in
// full because ch() would fill in the empty name, and it lands at index 2 behind the two good
// ones.
TEST(ValidatePreset, OneChannelCollectsFiveMessagesInOrder) {
  PresetBody b = good();
  b.channels.push_back({"X", "", 0, Direction::Up, ChannelKind::Voice, "zz", " "});
  EXPECT_EQ(validate_preset(b), (Errors{at(2, "id は小文字の英数字、-、_ で指定してください: X"),
                                        at(2, "freq_hz は正の整数にしてください"),
                                        at(2, "name が空、またはファイル名に使えない文字だけです"),
                                        at(2, "group が空です"), at(2, "pair のチャンネルがありません: zz")}));
}

// An error about the whole preset keeps its "channel" key with null, so both kinds of entry have
// the same shape.
TEST(ValidatePreset, JsonFormOfTheList) {
  std::string out;
  orvek::json::Writer w(out);
  const Errors e{whole("label が空です"), at(3, "group が空です")};
  write_json(w, e);
  EXPECT_EQ(out, R"([{"channel":null,"message":"label が空です"},{"channel":3,"message":"group が空です"}])");
}

}  // namespace
