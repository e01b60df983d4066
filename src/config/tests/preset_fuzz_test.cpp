// Mutated preset files through the TOML reader and the checks, and random bodies through the writer. Nothing may
// crash or leak (the ASan build runs this too); whatever is accepted must pass the checks and render back to
// itself; every refusal is one printable line.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include <fmt/format.h>

#include "base/json/parse.h"
#include "config/preset_file.h"
#include "config/preset_validate.h"

namespace {

using namespace orvek::config;

const char* const kSeeds[] = {
    "format = 1\nlabel = \"東京\"\ncenter_hz = 335000000\ntables = \"orv-std\"\n\n[[channels]]\nid = \"d1\"\n"
    "name = \"下り 1\"\nfreq_hz = 335012500\ndirection = \"down\"\nkind = \"data\"\ngroup = \"g\"\npair = \"u1\"\n\n"
    "[[channels]]\nid = \"u1\"\nname = \"上り\"\nfreq_hz = 335512500\ndirection = \"up\"\nkind = \"voice\"\n"
    "group = \"g\"\n",
    "\xEF\xBB\xBF# c\nformat = 0\nlabel = 'x'\ncenter_hz = 0x10\nchannels = [{id=\"a\",name=\"\"\"n\"\"\",freq_hz=1_0,"
    "direction=\"up\",kind=\"common\",group=\"\\u3042\"}]\n",
    "format = 2\nlabel = \"x\"\n[extra]\nk = 1.5e3\nd = 1979-05-27T07:32:00Z\n",
};

constexpr char kInteresting[] = "[]{}=,.\"'\\ \n#0123456789-+_xeEtrufalsinf\x01\x7f\xc3\xa9\xff\xef\xbb\xbf";

std::string mutate(std::string s, std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return n ? std::uniform_int_distribution<std::size_t>(0, n - 1)(rng) : 0; };
  const int steps = 1 + static_cast<int>(pick(4));
  for (int i = 0; i < steps; ++i) {
    const std::size_t at = pick(s.size() + 1);
    switch (pick(5)) {
      case 0:
        if (!s.empty()) s[pick(s.size())] = kInteresting[pick(sizeof kInteresting - 1)];
        break;
      case 1: s.insert(s.begin() + static_cast<std::ptrdiff_t>(at), kInteresting[pick(sizeof kInteresting - 1)]); break;
      case 2: s.erase(at, 1 + pick(8)); break;
      case 3: s.insert(at, s.substr(pick(s.size() + 1), 1 + pick(24))); break;
      default: s.resize(at); break;
    }
  }
  return s;
}

TEST(PresetFuzz, MutatedFilesNeverCrashAndAcceptedOnesRoundTrip) {
  std::mt19937 rng(20261215);
  int accepted = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    const std::string text = mutate(kSeeds[iter % std::size(kSeeds)], rng);
    auto r = parse_preset_file(text);
    if (!r) {
      ASSERT_FALSE(r.error().empty()) << text;
      // Reasons reach the user interface as JSON text: one line of valid UTF-8, whatever the file held.
      ASSERT_EQ(r.error().find('\n'), std::string::npos) << "a reason is one line: " << r.error();
      ASSERT_TRUE(orvek::json::valid_utf8(r.error())) << r.error();
      continue;
    }
    ++accepted;
    ASSERT_TRUE(validate_preset(*r).empty()) << text;
    auto rendered = render_preset_file(*r);
    ASSERT_TRUE(rendered) << text;
    auto back = parse_preset_file(*rendered);
    ASSERT_TRUE(back) << *rendered << "\n" << back.error();
    ASSERT_EQ(*back, *r) << text;
  }
  EXPECT_GT(accepted, 0);  // the mutations must also reach the accepting road
}

TEST(PresetFuzz, RandomBodiesRenderAndReadBack) {
  std::mt19937 rng(7);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::string pieces[] = {"a", "Z", " ", "\t", "\"", "\\", "'", "\x01", "\x7f", "東", "\u3000", "=", "#", "[", "\n"};
  // Text after a fixed start (appending, not operator+, which g++ 12 misjudges under -Wrestrict).
  auto text = [&](std::string s) {
    const std::size_t n = pick(8);
    for (std::size_t i = 0; i < n; ++i) s += pieces[pick(std::size(pieces))];
    return s;
  };
  for (int iter = 0; iter < 500; ++iter) {
    PresetBody b{text("L"), 1 + pick(kMaxPresetHz), fmt::format("t{}", pick(100)), {}};
    const std::size_t n = 1 + pick(5);
    for (std::size_t k = 0; k < n; ++k) {
      Channel c{fmt::format("c{}", k), text(fmt::format("n{}", k)), 1000 + k, Direction::Down,
                ChannelKind::Data, std::nullopt, text("g")};
      c.direction = pick(2) ? Direction::Up : Direction::Down;
      c.kind = static_cast<ChannelKind>(pick(3));
      if (pick(2)) c.pair = fmt::format("c{}", pick(n) == k ? (k + 1) % (n + 1) : pick(n));
      b.channels.push_back(std::move(c));
    }
    auto rendered = render_preset_file(b);
    ASSERT_TRUE(rendered);
    auto back = parse_preset_file(*rendered);
    if (!validate_preset(b).empty()) {
      ASSERT_FALSE(back);
      continue;
    }
    ASSERT_TRUE(back) << *rendered << "\n" << back.error();
    ASSERT_EQ(*back, b) << *rendered;
  }
}

}  // namespace
