/*
 * Exercises the updater from its pure rules up to a real installer process. The first tests call
 * the key, address, endpoint, release and candidate rules directly with tables of inputs. The
 * fixture-based tests then publish manifests and payloads on the fixture's HTTPS server and let
 * `check_manifest` and `download` fetch them, comparing both results and exact error texts. The
 * last ones let `install` write and spawn a file, with `exit_program` replaced by a recorder so
 * the test program survives. Each fixture test changes `env` to set up its case before calling the
 * updater.
 */
#include "desktop/update/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "desktop/update/tests/release_fixture.h"

namespace orvek::desktop::update {
namespace {

using testing::Entry;
using testing::ReleaseFixture;
namespace fs = std::filesystem;

TEST(PlatformKey, NeedsAllFourFeaturesAndTheSystemsSupport) {
  // The five flags follow the order of `CpuFeatures`: AVX, FMA, AVX2, BMI2, saved registers. Each
  // entry in the loop clears exactly one of them, so dropping a single condition from
  // `platform_key` makes one case fail.
  EXPECT_EQ(platform_key({true, true, true, true, true}), "linux-x86_64-avx2");
  for (CpuFeatures f : {CpuFeatures{false, true, true, true, true}, CpuFeatures{true, false, true, true, true},
                        CpuFeatures{true, true, false, true, true}, CpuFeatures{true, true, true, false, true},
                        // the processor has it all, the system does not save the wide registers
                        CpuFeatures{true, true, true, true, false}})
    EXPECT_EQ(platform_key(f), std::nullopt);
  // The machine's own answer is one of the two; with the wide key it must run AVX2 code.
  const CpuFeatures here = system_cpu_features();
  // Which way this goes depends on the machine running the test, so only the implication is
  // checked: a wide key requires AVX2 support, while no key proves nothing about AVX2, since FMA
  // or BMI2 may be what is lacking.
  if (platform_key(here)) {
    EXPECT_TRUE(__builtin_cpu_supports("avx2"));
  }
}

// Only the path decides. In the third case the query also ends in `/latest.json` and must come
// through unchanged, while `my-latest.json` fails because the whole last segment is compared, not
// its ending. The trailing slash in `/rx/latest.json/` leaves an empty last segment, and
// `?latest.json` straight after the host is a query with no path.
TEST(BetaManifestAddress, OnlyALastLatestJsonSegment) {
  const struct {
    std::string_view in;
    std::optional<std::string_view> out;
  } cases[] = {
      {"https://u.example/rx/latest.json", "https://u.example/rx/beta.json"},
      {"https://u.example:8443/latest.json?ch=1#top", "https://u.example:8443/beta.json?ch=1#top"},
      {"https://u.example/a/latest.json?next=/x/latest.json", "https://u.example/a/beta.json?next=/x/latest.json"},
      {"https://u.example/", std::nullopt},
      {"https://u.example", std::nullopt},
      {"https://u.example/rx/latest.json/", std::nullopt},
      {"https://u.example/rx/my-latest.json", std::nullopt},
      {"https://u.example/rx/stable.json", std::nullopt},
      {"https://u.example?latest.json", std::nullopt},
  };
  // An address that does not qualify must yield no value at all rather than come back unchanged,
  // so a caller can tell that there is no beta address to ask.
  for (const auto& c : cases) EXPECT_EQ(update_manifest_url(c.in), c.out) << c.in;
}

TEST(FirstEndpoint, TextThatReadsAsAnAddress) {
  EXPECT_EQ(first_endpoint(*json::parse(R"({"endpoints":["https://a/latest.json","x"]})")), "https://a/latest.json");
  // Plain HTTP passes here because this function judges only the form of the address. The demand
  // for HTTPS comes later, in `check_with_key`, with its own error text.
  EXPECT_EQ(first_endpoint(*json::parse(R"({"endpoints":["http://a/latest.json"]})")), "http://a/latest.json");
  // These cover a missing member, an empty list, a first element that is no string, a string that
  // does not parse as a URL, and a bare string where a list is needed. Each text is valid JSON,
  // which the dereference of the parse result relies on.
  for (std::string_view s : {R"({})", R"({"endpoints":[]})", R"({"endpoints":[7]})", R"({"endpoints":["::"]})",
                             R"({"endpoints":"https://a"})"})
    EXPECT_EQ(first_endpoint(*json::parse(s)), std::nullopt) << s;
}

TEST(AcceptRelease, NormalTakesNewerStableLeavesPreReleases) {
  const struct {
    UpdateMode mode;
    std::string_view running, offered;
    bool yes;
  } cases[] = {
      {UpdateMode::normal, "1.1.0", "1.2.0", true},
      {UpdateMode::normal, "1.1.0", "1.1.0", false},
      {UpdateMode::normal, "1.1.0", "1.0.9", false},
      {UpdateMode::normal, "1.1.0", "1.2.0-beta.1", true},
      {UpdateMode::normal, "1.2.0-beta.1", "1.2.0", true},
      {UpdateMode::normal, "1.1.0", "1.1.0+2", true},
      {UpdateMode::stable, "1.2.0-beta.1", "1.1.0", true},  // back below the pre-release
      {UpdateMode::stable, "1.2.0-beta.1", "1.2.0", true},
      {UpdateMode::stable, "1.2.0-beta.1", "1.2.0-beta.1", false},
      {UpdateMode::stable, "1.2.0-beta.1", "1.3.0-beta.1", false},
      {UpdateMode::stable, "1.1.0", "1.0.0", false},
      {UpdateMode::stable, "1.1.0", "1.2.0", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(accept_release(c.mode, *parse_version(c.running), *parse_version(c.offered)), c.yes)
        << c.running << " -> " << c.offered << (c.mode == UpdateMode::stable ? " stable" : " normal");
}

TEST(ChooseCandidate, BetaOnlyWhenStrictlyGreater) {
  // Only the version is filled in, since the choice reads nothing else from a candidate.
  auto c = [](std::string v) {
    UpdateCandidate x;
    x.version = std::move(v);
    return std::optional<UpdateCandidate>(x);
  };
  EXPECT_EQ(choose_candidate(c("1.2.0"), c("1.3.0-beta.1"))->version, "1.3.0-beta.1");
  // A pre-release sorts below its own release, so 1.3.0-beta.2 loses to 1.3.0 although its text is
  // longer.
  EXPECT_EQ(choose_candidate(c("1.3.0"), c("1.3.0-beta.2"))->version, "1.3.0");
  EXPECT_EQ(choose_candidate(c("1.3.0"), c("1.3.0"))->version, "1.3.0");
  EXPECT_EQ(choose_candidate(std::nullopt, c("1.3.0-beta.1"))->version, "1.3.0-beta.1");
  // A regular candidate whose version cannot be parsed counts as absent, so it cannot block a
  // readable beta.
  EXPECT_EQ(choose_candidate(c("bad"), c("1.3.0-beta.1"))->version, "1.3.0-beta.1");
  EXPECT_EQ(choose_candidate(std::nullopt, std::nullopt), std::nullopt);
}

class ManifestCheck : public ReleaseFixture {};

TEST_F(ManifestCheck, FindsTheReleaseWithItsDownloadAndNotes) {
  release("latest.json", "1.2.0", "fixes");
  // Two layers are checked in turn: the outer result says whether the check worked, the inner
  // optional whether there is something to install. Reading a field needs both.
  auto r = check_manifest(env, server.url("latest.json"), UpdateMode::normal);
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "1.2.0");
  EXPECT_EQ((*r)->notes, "fixes");
  EXPECT_EQ((*r)->current_version, "1.1.0");
  EXPECT_EQ((*r)->download_url, server.url("1.2.0.bin"));
  EXPECT_EQ((*r)->platform_key, "linux-x86_64");

  // The same address now offers the version that is already running. That is a successful check
  // with an empty optional, not an error.
  release("latest.json", "1.1.0");
  r = check_manifest(env, server.url("latest.json"), UpdateMode::normal);
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);
}

TEST_F(ManifestCheck, WideKeyFirstThenTheDefaultWithOneInfoRecord) {
  // With every feature present the check asks for the wide key first. The two payloads differ in
  // name and content, so the download address shows which entry was picked.
  env.cpu_features = testing::all_features;
  const std::string wide = payload("wide.bin", "wide build");
  const std::string plain = payload("plain.bin", "plain build");
  manifest("both.json", "1.2.0", "n",
           {{"linux-x86_64", server.url("plain.bin"), plain}, {"linux-x86_64-avx2", server.url("wide.bin"), wide}});
  // The sink exists before the check so that it catches the fallback record. A hit on the wide key
  // must leave the updater's log target empty, as the record belongs to the fallback alone.
  log::RingSink logs;
  auto r = check_manifest(env, server.url("both.json"), UpdateMode::normal);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->platform_key, "linux-x86_64-avx2");
  EXPECT_EQ((*r)->download_url, server.url("wide.bin"));
  EXPECT_TRUE(logs.texts(kLogTarget).empty());

  // This manifest has only the default entry, so the first attempt fails and the second succeeds.
  // The record holds the first attempt's error, which the caller never gets to see.
  manifest("plain.json", "1.2.0", "n", {{"linux-x86_64", server.url("plain.bin"), plain}});
  r = check_manifest(env, server.url("plain.json"), UpdateMode::normal);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  EXPECT_EQ((*r)->download_url, server.url("plain.bin"));
  EXPECT_EQ(logs.texts(kLogTarget),
            std::vector<std::string>{"案内を linux-x86_64-avx2 の名前では読めないので、無印の版で確かめ直す: the "
                                     "platform `linux-x86_64-avx2` was not found in the response `platforms` object"});

  // Without BMI2 only the default key is asked, and nothing is logged.
  logs.clear();
  env.cpu_features = testing::no_bmi2;
  r = check_manifest(env, server.url("both.json"), UpdateMode::normal);
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->platform_key, "linux-x86_64");
  EXPECT_TRUE(logs.texts(kLogTarget).empty());
}

TEST_F(ManifestCheck, FailuresCarryTheUpdatersText) {
  // Only a Windows entry is present, so the manifest is well formed and the platform lookup is
  // what fails. That case has its own text naming the key.
  manifest("other-platform.json", "1.2.0", "n", {{"windows-x86_64", server.url("x.bin"), "sig"}});
  testing::put(server.www() / "broken.json", "{\"version\":");
  // The platform list is empty here as well, yet the general text is expected: the version "one"
  // is parsed before the platform is looked up, so the order of the steps in `check_with_key`
  // decides which error appears.
  testing::put(server.www() / "badversion.json", testing::manifest_json("one", "n", {}));
  const struct {
    std::string url;
    std::string text;
  } cases[] = {
      {server.url("other-platform.json"),
       "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {server.url("broken.json"), "Could not fetch a valid release JSON from the remote"},
      {server.url("badversion.json"), "Could not fetch a valid release JSON from the remote"},
      {server.url("status/404"), "Could not fetch a valid release JSON from the remote"},
      {"http://127.0.0.1:" + std::to_string(server.port()) + "/latest.json",
       "The configured updater endpoint must use a secure protocol like `https`."},
  };
  // The plain HTTP case uses the server's real port, but the scheme is refused before a request is
  // made, so its text is the updater's own and not a transport error. The 404 case shares the
  // general text because the status is judged before the body is parsed.
  for (const auto& c : cases) {
    auto r = check_manifest(env, c.url, UpdateMode::normal);
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.text) << c.url;
  }
}

TEST_F(ManifestCheck, TransportRefusals) {
  release("latest.json", "1.2.0");
  // A redirect to plain HTTP is not followed; one to HTTPS is.
  auto r = check_manifest(env, server.url("redirect-http/latest.json"), UpdateMode::normal);
  // Transport errors are passed on from the HTTPS layer as they are, so only a telling word is
  // searched for instead of the full sentence.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Protocol"), std::string::npos) << r.error();
  r = check_manifest(env, server.url("redirect/latest.json"), UpdateMode::normal);
  ASSERT_TRUE(r && *r);
  // Without the test authority the server's certificate does not verify.
  UpdaterEnv untrusted = env;
  // The authority is removed from a copy, because the stall check below still needs an `env` that
  // trusts the server. Otherwise it would fail on the certificate and never reach the time-out.
  untrusted.https.ca_file.reset();
  r = check_manifest(untrusted, server.url("latest.json"), UpdateMode::normal);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("certificate"), std::string::npos) << r.error();
  // A server that never answers meets the time-out.
  env.https.timeout = std::chrono::milliseconds(300);
  r = check_manifest(env, server.url("stall/latest.json"), UpdateMode::normal);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Timeout was reached"), std::string::npos) << r.error();
}

class Download : public ReleaseFixture {
 protected:
  // `download` reads only the address and the signature. The versions are filled in to make a
  // plausible candidate and have no effect on the result.
  UpdateCandidate candidate(const std::string& path, std::string signature) {
    UpdateCandidate c;
    c.version = "1.2.0";
    c.current_version = "1.1.0";
    c.download_url = server.url(path);
    c.signature = std::move(signature);
    return c;
  }
  // Collects what the hooks report. Nothing resets it between downloads, so a test that shares one
  // across several calls sees running totals.
  struct Seen {
    std::vector<std::size_t> chunks;
    std::vector<std::optional<std::uint64_t>> totals;
    int finished = 0;
  };
  // Both callbacks hold a reference to `s`, so it must outlive the download that uses them.
  DownloadHooks hooks(Seen& s) {
    return {[&s](std::size_t n, std::optional<std::uint64_t> t) {
              s.chunks.push_back(n);
              s.totals.push_back(t);
            },
            [&s] { ++s.finished; }};
  }
};

TEST_F(Download, BodyInChunksWithTheAnnouncedTotalThenVerified) {
  // The way a body is split is up to the transport, so the test adds up the chunk sizes to 300,000
  // bytes and leaves their number open.
  const std::string body(300'000, 'r');
  const std::string sig = payload("big.bin", body);
  // The same bytes and signature are fetched twice: once with an announced length, and once from
  // `unsized/`, where every chunk must report no total. An unknown length must neither show up as
  // zero nor stop the download.
  for (const std::string path : {"big.bin", "unsized/big.bin"}) {
    Seen seen;
    auto bytes = download(env, candidate(path, sig), hooks(seen));
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), body);
    std::size_t sum = 0;
    for (std::size_t n : seen.chunks) sum += n;
    EXPECT_EQ(sum, body.size());
    EXPECT_EQ(seen.finished, 1);
    ASSERT_FALSE(seen.totals.empty());
    const std::optional<std::uint64_t> want =
        path == "big.bin" ? std::optional<std::uint64_t>(body.size()) : std::nullopt;
    for (auto t : seen.totals) EXPECT_EQ(t, want) << path;
  }
}

TEST_F(Download, RefusedDownloadsAndSignatures) {
  // The order matters: `payload` puts `r.bin` on the server, and the legacy signature is then made
  // from that file. The foreign signature is made with the fixture's other key over the same text,
  // so the key is what differs.
  const std::string sig = payload("r.bin", "release");
  const std::string legacy = testing::sign(key, server.www() / "r.bin", true);
  const std::string foreign = payload("f.bin", "release", &other);
  Seen seen;
  // A refused status must not look like progress: no chunk reaches the hooks, and the finished
  // hook stays silent because the status is checked before it is called.
  auto r = download(env, candidate("status/404", sig), hooks(seen));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Download request failed with status: 404");
  EXPECT_TRUE(seen.chunks.empty());
  EXPECT_EQ(seen.finished, 0);

  // The count of one below comes from this download alone, as the 404 above added nothing to the
  // shared `seen`.
  r = download(env, candidate("f.bin", foreign), hooks(seen));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "The signature was created with a different key than the one provided");
  EXPECT_EQ(seen.finished, 1);  // the whole body arrived before the check

  // A signature in the legacy form must also verify against the configured key.
  r = download(env, candidate("r.bin", legacy), hooks(seen));
  EXPECT_TRUE(r) << r.error();

  env.https.timeout = std::chrono::milliseconds(300);
  r = download(env, candidate("stall/r.bin", sig), hooks(seen));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Timeout was reached"), std::string::npos) << r.error();
}

// The test installer: records its arguments as JSON lines into the file its environment names.
constexpr std::string_view kRecordingInstaller =
    "#!/usr/bin/python3\nimport json, os, sys\n"
    "with open(os.environ['ORVEK_TEST_ARGV_FILE'], 'w') as f:\n    json.dump(sys.argv, f)\n";

class Install : public ReleaseFixture {};

TEST_F(Install, StartsTheInstallerWithoutAShellThenEndsTheProgram) {
  // Were a shell to read this, the `;`, the `$( )` and the backticks would run commands and the
  // spaces would split it into several words. It has to reach the installer as one unchanged
  // argument.
  const std::string mode = "passive; touch PWNED $(touch PWNED2) `id` 'a b'";
  env.section = section(server.url("latest.json"), mode);
  const fs::path argv_file = work.path() / "argv.json";
  ::setenv("ORVEK_TEST_ARGV_FILE", argv_file.c_str(), 1);
  std::vector<int> exits;
  pid_t child = 0;
  // Recording the code instead of exiting lets `install` return. Comparing the list with a single
  // 0 later proves both the code and that the call came exactly once.
  env.exit_program = [&](int code) { exits.push_back(code); };
  env.installer_started = [&](pid_t p) { child = p; };
  const std::vector<std::uint8_t> bytes(kRecordingInstaller.begin(), kRecordingInstaller.end());
  auto ok = install(env, bytes);
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_GT(child, 0);
  int status = 0;
  // The installer runs on its own after `install` returns, so the test must wait for it before
  // reading the file it writes. This also collects its exit status.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(exits, std::vector<int>{0});

  auto argv = json::parse(testing::slurp(argv_file));
  // Exactly two elements are expected: the script's own path and the mode. A mode split at its
  // spaces would give more.
  ASSERT_TRUE(argv && argv->is_array() && argv->as_array().size() == 2) << testing::slurp(argv_file);
  const fs::path installer = argv->as_array()[0].as_string();
  EXPECT_EQ(argv->as_array()[1].as_string(), mode);
  // The child inherits this working directory, so a command run from the mode text would have left
  // its file here.
  EXPECT_FALSE(fs::exists("PWNED"));
  EXPECT_FALSE(fs::exists("PWNED2"));
  // A private folder of ours, an executable only its owner can touch.
  struct stat folder{}, file{};
  ASSERT_EQ(::stat(installer.parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::stat(installer.c_str(), &file), 0);
  // The mask drops the file type bits that `stat` returns with the permissions, so 0700 can be
  // compared exactly.
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  EXPECT_EQ(file.st_mode & 0777, 0700u);
  EXPECT_EQ(installer.parent_path().parent_path(), work.path());
  EXPECT_EQ(testing::slurp(installer), kRecordingInstaller);
  ::unsetenv("ORVEK_TEST_ARGV_FILE");
}

TEST_F(Install, AnInstallerThatCannotStartIsTheFailure) {
  std::vector<int> exits;
  env.exit_program = [&](int code) { exits.push_back(code); };
  // The literal is split in two because a hex escape takes every hex digit that follows, and the
  // `E` of `ELF` would become part of it. The bytes start like a Linux executable but cannot be
  // loaded, so writing succeeds and starting fails.
  const std::string junk = "\x7f" "ELF but not really";
  auto r = install(env, std::vector<std::uint8_t>(junk.begin(), junk.end()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Failed to start the installer: Exec format error (os error 8)");
  // A failed start must leave the program running, as the user would otherwise lose it with no
  // installer to take over.
  EXPECT_TRUE(exits.empty());
  EXPECT_TRUE(fs::is_empty(work.path()));  // its folder is gone again

  // With the parent folder missing, the private folder cannot be made, so this fails before any
  // file is written and under the other error prefix.
  env.work_dir = work.path() / "missing";
  r = install(env, std::vector<std::uint8_t>(junk.begin(), junk.end()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to write the installer: ")) << r.error();
}

}  // namespace
}  // namespace orvek::desktop::update
