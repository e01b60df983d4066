// orvek-cmd --data DIR [--presets DIR] [--events]: runs the desktop's command bodies without a window. Each line
// "NAME JSON" on standard input is one page call, answered in order before the next line is read:
// "ok <json>", "rejected <json>" or, for a raw byte answer, "ok-bytes <count> <unpadded Base64>". All calls share
// one application state built from DIR, as the program builds it at start-up.

#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app_core/app_state.h"
#include "app_core/events.h"
#include "app_core/ops.h"
#include "audio_out/mix.h"
#include "audio_out/output_worker.h"
#include "audio_out/platform/alsa_host.h"
#include "base/build_paths.h"
#include "base/json/parse.h"
#include "base/json/write.h"
#include "base/read_file.h"
#include "base/task.h"
#include "base/version.h"
#include "core/tavel/datalink/table_loading.h"
#include "desktop/commands/command_bodies.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/shell/dialogs.h"
#include "desktop/shell/invocation.h"
#include "desktop/update/commands/update_commands.h"
#include "tool_args.h"
#include "web/auth/phc.h"
#include "program/web_parts.h"

namespace {

namespace fs = std::filesystem;
using namespace orvek;
namespace commands = orvek::desktop::commands;
namespace shell = orvek::desktop::shell;

// Turns text lines on standard input into calls of the desktop command handler and prints what
// comes back. One set of state, audio output, web console, updates and scripted dialogs is built
// first and handed to the handler as its context. Each line is then split into name and JSON, run
// by a blocking call and answered before the next is read. Answers, engine events and channel
// messages share one locked writer. The data tables are installed and the runtime started before
// the state is created, and at the end the event pump is stopped before the receivers and the
// runtime last.
constexpr const char* kTool = "orvek-cmd";
constexpr const char* kUsage =
    "usage: orvek-cmd --data DIR [--presets DIR] [--events] [--updater FILE] [--ca FILE] [--dialog ANSWER]...\n"
    "  Runs the desktop program's commands without a window, on the application data folder DIR (its\n"
    "  config.json, user presets in DIR/presets, voice_tuning.json, the web console's web.json) with the shipped\n"
    "  presets of --presets (default: the source tree's data/presets) and the source tree's tables. The web\n"
    "  console runs only once \"set_web_console\" switches it on, and stops at the end.\n"
    "  Standard input: one call per line, \"NAME JSON\" (the argument object; \"NAME\" alone sends {}); empty\n"
    "  lines and lines starting with # are passed over. Each call is answered before the next line is read:\n"
    "    ok <json>                  the command's value\n"
    "    rejected <json>            its rejection (a message string or an error value)\n"
    "    ok-bytes <count> <base64>  a raw byte answer, unpadded Base64\n"
    "  An event channel in the arguments ({\"__orvek_channel\": ID}) prints each message as \"channel ID <json>\".\n"
    "  --events  also prints every engine event as one JSON object per line, as a subscribed page receives it.\n"
    "  --updater FILE  the updater section (JSON) in place of the built-in one; --ca FILE  the certificates\n"
    "  update downloads trust instead of the system's. An installed update ends the program with exit 0.\n"
    "  --dialog ANSWER  what the next file dialog answers, in turn: a path, or \"\" for a cancel (the default).\n"
    "  At the end of input the receivers are stopped and the program ends (exit 1 when a line was unreadable).\n";

// The second member tells whether an option takes a value, so --events stands alone; the third
// lets --dialog be repeated, its answers being read with values().
constexpr tools::OptionSpec kOptions[] = {{"--data", true},    {"--presets", true}, {"--events", false},
                                       {"--updater", true}, {"--ca", true},      {"--dialog", true, true}};

// One writer of standard output: answers from the main thread, events and channel messages from the runtime's.
class Output {
 public:
  // Text, newline and flush happen under one lock, so lines from different threads cannot mix, and
  // a process reading through a pipe gets each answer at once instead of when the buffer fills.
  void line(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }

 private:
  std::mutex mutex_;
};

// Holds a share of the writer, so the event pump can keep printing for as long as it holds this
// object.
class PrintedEvents : public app::EventChannel {
 public:
  explicit PrintedEvents(std::shared_ptr<Output> out) : out_(std::move(out)) {}
  bool deliver(std::string json_text) override {
    out_->line(json_text);
    return true;
  }

 private:
  std::shared_ptr<Output> out_;
};

// The ID is put in front of each message because several channels can be open at once and all
// print to the same stream: a message {"n":1} on channel 7 comes out as: channel 7 {"n":1}.
class PrintedChannel : public shell::Channel {
 public:
  PrintedChannel(std::shared_ptr<Output> out, std::uint64_t id) : out_(std::move(out)), id_(id) {}
  bool send(std::string json_text) override {
    out_->line(fmt::format("channel {} {}", id_, json_text));
    return true;
  }
  bool alive() const override { return true; }

 private:
  std::shared_ptr<Output> out_;
  std::uint64_t id_;
};

// The count is the size before encoding, so a reader can check what it decodes: 4 bytes print as
// "ok-bytes 4" followed by 6 Base64 characters, since the padding is left off.
std::string answer_line(const shell::Answer& a) {
  if (const auto* j = std::get_if<shell::JsonAnswer>(&a)) return fmt::format("{} {}", j->ok ? "ok" : "rejected", j->json);
  const auto& bytes = std::get<shell::BytesAnswer>(a).bytes;
  return fmt::format("ok-bytes {} {}", bytes.size(), web::encode_base64_unpadded(bytes));
}

// The objects the program's set-up registers, made here without a window; the context names what the bodies
// may take.
struct Headless {
  std::shared_ptr<app::AppState> state;
  std::shared_ptr<audio_out::AudioOutput> audio;
  std::shared_ptr<orvek::commands::ConsoleHost> web_console;
  // Const because the settings are filled in completely before they are stored here; the commands
  // only read them through this pointer.
  std::shared_ptr<const desktop::update::Updates> updates;
  std::shared_ptr<shell::ScriptedDialogs> dialogs = std::make_shared<shell::ScriptedDialogs>();

  // The shared objects are copied as owners, but the runtime and the dialogs go in as plain
  // pointers. Both must therefore outlive any handler made from this context; run() declares them
  // before the handler, so they are destroyed after it.
  commands::CommandContext context(TaskRuntime& runtime) const {
    commands::CommandContext ctx;
    ctx.state = state;
    ctx.audio = audio;
    ctx.web_console = web_console;
    ctx.updates = updates;
    ctx.runtime = &runtime;
    ctx.dialogs = dialogs.get();
    return ctx;
  }
};

// Runs one call through the handler and waits for its answer.
std::string run_call(const shell::InvokeHandler& handler, std::string name, json::Value args,
                     const std::shared_ptr<Output>& out) {
  std::promise<std::string> answered;
  // The future has to be taken before the promise is moved into the answer callback below.
  std::future<std::string> answer = answered.get_future();
  shell::Invocation::ChannelMaker channels = [out](std::uint64_t id) -> std::shared_ptr<shell::Channel> {
    return std::make_shared<PrintedChannel>(out, id);
  };
  shell::Invocation inv(name, std::move(args), "main",
                        [p = std::move(answered)](shell::Answer a) mutable { p.set_value(answer_line(a)); },
                        std::move(channels));
  // As the shell does for a name no body takes.
  if (!handler(inv) && !inv.answered()) inv.reject(json::Value(fmt::format("Command {} not found", name)));
  // Blocks the main thread until the answer is there, even when a body gives it later from another
  // thread; this is what keeps the calls in order.
  return answer.get();
}

int run(const tools::Args& args) {
  const auto data = args.value("--data");
  if (!data) return tools::usage_error(kTool, kUsage, "--data is required");
  const fs::path presets = args.value("--presets").value_or(build_paths::default_presets_dir);

  auto tables = datalink::load_data_tables(build_paths::default_tables_dir, std::nullopt);
  if (!tables) return tools::failure(kTool, tables.error());
  (void)datalink::set_data_tables(std::move(*tables));

  auto rt = TaskRuntime::start({.name = "orvek-cmd", .worker_threads = 2, .max_blocking_threads = 16});
  if (!rt) return tools::failure(kTool, rt.error());
  TaskRuntime& runtime = **rt;

  Headless objects;
  objects.state = app::AppState::create(fs::path(*data), presets);
  objects.audio = audio_out::start_audio_output(std::make_shared<audio_out::TrackMixer>(), {},
                                                std::shared_ptr<audio_out::AudioHost>(audio_out::make_alsa_host()));
  // Its settings beside the configuration, as the program keeps them; it is not started here until a command
  // says so.
  objects.web_console = program::make_web_console(fs::path(*data), objects.state, runtime);
  {
    auto updates = std::make_shared<desktop::update::Updates>();
    updates->state = std::make_shared<desktop::update::UpdateState>(fs::path(*data) / "update.json");
    updates->env.current_version = std::string(kProgramVersion);
    if (auto file = args.value("--updater")) {
      auto text = read_text_file(*file);
      if (!text) return tools::failure(kTool, fmt::format("{}: {}", *file, text.error()));
      auto section = json::parse(*text);
      if (!section) return tools::failure(kTool, fmt::format("{}: {}", *file, section.error().message()));
      updates->env.section = std::move(*section);
    }
    if (auto ca = args.value("--ca")) updates->env.https.ca_file = fs::path(*ca);
    // As the program's exit: the receivers stopped, then the end.
    updates->env.exit_program = [state = objects.state](int code) {
      // The lambda holds its own share of the state, so the engine still exists whenever an update
      // asks for the exit.
      state->engine()->with([](engine::Engine& e, app::EngineCalls&) { e.stop_all(); });
      // _Exit runs no destructors and need not flush the C streams, so buffered output is written
      // out first.
      std::fflush(nullptr);
      std::_Exit(code);
    };
    objects.updates = std::move(updates);
  }
  // Answers are queued in command-line order; an empty one becomes nullopt, which stands for a
  // cancelled dialog.
  for (const std::string& a : args.values("--dialog"))
    objects.dialogs->push_path(a.empty() ? std::nullopt : std::optional<std::string>(a));
  const shell::InvokeHandler handler = commands::make_invoke_handler(objects.context(runtime));

  auto out = std::make_shared<Output>();
  std::optional<app::EventPumpHandle> pump;
  // Subscribed before the first line is read, so events caused by the first call are printed too.
  if (args.has("--events"))
    pump = app::spawn_engine_event_pump(runtime, app::ops::subscribe(*objects.state), std::make_shared<PrintedEvents>(out));

  int status = tools::kExitOk;
  std::string line;
  // Counts blank and comment lines as well, so the number in an error message matches the input
  // file.
  std::size_t number = 0;
  while (std::getline(std::cin, line)) {
    ++number;
    // getline removes only the line feed; input with CRLF endings would otherwise leave a carriage
    // return on a bare name.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    const auto name_end = line.find_first_of(" \t", start);
    // For "foo {}" name_end is 3, giving "foo" and the rest "{}". With no blank after the name,
    // name_end is npos and substr stops at the end of the line.
    std::string name = line.substr(start, name_end - start);
    std::string_view rest;
    if (name_end != std::string::npos) rest = std::string_view(line).substr(name_end + 1);
    json::Value call_args = json::Object{};
    if (rest.find_first_not_of(" \t") != std::string_view::npos) {
      auto parsed = json::parse(rest);
      if (!parsed) {
        std::fprintf(stderr, "%s: line %zu: the arguments are no JSON: %s\n", kTool, number,
                     parsed.error().message().c_str());
        // Remembered for the exit status while the loop goes on with the next line. A rejected
        // command does not count as a failure here.
        status = tools::kExitFailure;
        continue;
      }
      call_args = std::move(*parsed);
    }
    // run_call returns before line() takes the lock, so channel messages sent during the call can
    // be printed ahead of its answer.
    out->line(run_call(handler, std::move(name), std::move(call_args), out));
  }

  if (pump) {
    // Cancelled and joined before the receivers are stopped, so the pump prints no more once the
    // shutdown begins.
    pump->cancel();
    (void)pump->ended.blocking_join();
  }
  objects.state->engine()->with([](engine::Engine& e, app::EngineCalls&) { e.stop_all(); });
  // A running console is told to stop; its tasks end with the runtime.
  objects.web_console.reset();
  runtime.shutdown();
  return status;
}

}  // namespace

// The two zeros are the least and greatest number of positional arguments: only options are
// accepted.
int main(int argc, char** argv) { return tools::run_tool(kTool, kUsage, argc, argv, kOptions, 0, 0, run); }
