#include "desktop/app/setup.h"

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "audio_out/mix.h"
#include "audio_out/output_commands.h"
#include "audio_out/platform/alsa_host.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/version.h"
#include "desktop/update/settings.h"
#include "desktop/commands/subscription.h"

namespace orvek::desktop {

namespace {

void exit_now(int status) {
  // Nothing of the program's state exists yet beyond the windows: leave without running destructors under
  // WebKit's threads, once the outputs have what was written.
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace

std::string start_line(const platform::OsInfo& os) {
  return fmt::format("{} {} を起動した（{}{}）", kProductName, kProgramVersion,
                     platform::os_description(os) + " " + os.architecture, "");
}

std::string tables_fatal_text(const std::string& error) {
  return fmt::format("対応表の CSV を読めないので起動できません。\n\n{}\n\nファイルを直してから、もう一度起動してください。",
                     error);
}

std::expected<void, std::string> app_setup(App& app, SetupSeams seams) {
  // 1. The start line.
  log::info(kAppLogTarget, "{}", start_line(seams.os_info()));

  // 2–4. Folders.
  auto data = platform::app_data_folder(kAppIdentifier, seams.folders);
  if (!data) return std::unexpected(data.error());
  auto resources = platform::resource_folder(seams.folders);
  if (!resources) return std::unexpected(resources.error());
  const AppFolders folders{*data, *resources, *resources / "presets", *resources / "data", *data / "data"};
  // What saves cut by a kill left behind (settings and the user's presets are written through temporaries).
  for (const auto& dir : {folders.data, folders.data / "presets"}) (void)remove_stale_temporaries(dir);

  // 5. Tables, installed once for every session to read.
  auto tables = datalink::load_data_tables(folders.builtin_tables, folders.user_tables);
  std::optional<std::string> fatal;
  if (!tables) {
    fatal = tables.error();
  } else {
    const std::vector<std::string> skipped = tables->skipped_csv;
    const std::optional<std::string> user_problem = tables->user_folder_problem;
    if (!seams.install_tables(std::move(*tables))) {
      fatal = std::string(kTablesFilledText);
    } else {
      // 6. What the loader passed over.
      for (const std::string& path : skipped)
        log::warn(kEngineLogTarget, "対応表として読まなかった CSV（名前が <接頭辞>-<表名>.csv の形ではない）: {}", path);
      if (user_problem)
        log::warn(kEngineLogTarget, "自分用の対応表のフォルダを読めないので、同梱の対応表だけを使う: {}", *user_problem);
    }
  }
  if (fatal) {
    log::error(kAppLogTarget, "対応表を読めません: {}", *fatal);
    app.shell().dialogs().message_blocking(
        {std::string(kProductName), tables_fatal_text(*fatal), shell::MessageKind::error});
    if (seams.exit_process) seams.exit_process(1);
    else exit_now(1);
    return std::unexpected(fmt::format("対応表を読めません: {}", *fatal));
  }

  // 7. The update state: the path of "update.json", both candidate slots empty.
  (void)app.registry().manage(std::make_shared<update::UpdateState>(folders.data / update::kUpdateSettingsFileName));

  // 8. The application state: presets, configuration path, voice tuning, engine, CPU sampler.
  std::shared_ptr<app::AppState> state =
      app::AppState::create(folders.data, folders.builtin_presets, std::move(seams.app));

  // 9. The web console's slot, its settings beside the configuration.
  std::shared_ptr<::orvek::commands::ConsoleHost> console =
      seams.console ? seams.console(folders.data, state, app.runtime()) : nullptr;
  if (console) (void)app.registry().manage(console);

  // 10.
  (void)app.registry().manage(state);

  // 11. The event subscription slot, empty until a page subscribes.
  (void)app.registry().manage(std::make_shared<commands::Subscription>());

  // 12–13. The mixer and the "audio-out" thread; the handle is registered whether or not the thread started.
  auto mixer = std::make_shared<audio_out::TrackMixer>();
  std::shared_ptr<audio_out::AudioHost> host =
      seams.audio_host ? seams.audio_host() : std::shared_ptr<audio_out::AudioHost>(audio_out::make_alsa_host());
  auto loss_hook = audio_out::make_device_loss_hook(
      [windows = app.windows()](std::string_view event, const std::string& payload) {
        return windows->emit(event, payload);
      });
  auto output = audio_out::start_audio_output(std::move(mixer), std::move(loss_hook), std::move(host),
                                              std::move(seams.audio_spawner));
  (void)app.registry().manage(output);

  // 14. Subscribed before the task starts, so no event sent after the set-up is missed.
  Broadcast<app::AppEvent>::Receiver events = state->subscribe_events();
  (void)spawn(app.runtime(), forward_app_events(app.windows(), std::move(events)));

  // 15. The web console's start at launch, when its settings say so; a failure is kept as its last error.
  // The task keeps the slot alive: the registry can let it go while the start is still on its way.
  if (console) {
    (void)spawn(app.runtime(), [](std::shared_ptr<::orvek::commands::ConsoleHost> slot) -> Task<void> {
      Task<void> starting = slot->autostart();
      co_await std::move(starting);
    }(console));
  }

  // 16.
  return {};
}

}  // namespace orvek::desktop
