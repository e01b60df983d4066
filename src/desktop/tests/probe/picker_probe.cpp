// Started by the desktop tests: runs one picker command through the program's command handler with the system's
// dialogs and prints the reply, which the test brings about with xdotool.
//
//   orvek_desktop_picker_probe pick_cu8_file|pick_output_dir   prints "ok <json>" or "rejected <json>"
//   orvek_desktop_picker_probe filters   opens pick_cu8_file, prints each filter of the open dialog with the names
//                                        it lets through, then cancels it

#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>
#include <variant>

#include "base/task.h"
#include "desktop/commands/dispatcher.h"
#include "desktop/shell/shell.h"

namespace shell = orvek::desktop::shell;
namespace commands = orvek::desktop::commands;

namespace {

// Each filter of every open file chooser: "filter <name>: <the sample names it accepts>".
gboolean print_filters(gpointer) {
  GList* tops = gtk_window_list_toplevels();
  bool found = false;
  for (GList* l = tops; l; l = l->next) {
    if (!GTK_IS_FILE_CHOOSER_DIALOG(l->data) || !gtk_widget_get_visible(GTK_WIDGET(l->data))) continue;
    found = true;
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(l->data));
    for (GSList* f = filters; f; f = f->next) {
      auto* filter = GTK_FILE_FILTER(f->data);
      std::string line = std::string("filter ") + gtk_file_filter_get_name(filter) + ":";
      for (const char* name : {"a.cu8", "b.CU8", "c.txt", "d.cu8.txt", "e.wav", "受信.cu8"}) {
        GtkFileFilterInfo info{};
        info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
        info.display_name = name;
        if (gtk_file_filter_filter(filter, &info)) line += std::string(" ") + name;
      }
      std::printf("%s\n", line.c_str());
    }
    g_slist_free(filters);
    gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_CANCEL);
  }
  g_list_free(tops);
  return found ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;  // not shown yet: look again
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  auto made = shell::make_gtk_shell({});
  if (!made) {
    std::printf("no shell: %s\n", made.error().c_str());
    return 1;
  }
  shell::Shell& s = **made;
  auto runtime = orvek::TaskRuntime::start({.name = "probe-rt", .worker_threads = 1});
  if (!runtime) return 1;
  commands::CommandContext ctx;
  ctx.dialogs = &s.dialogs();
  ctx.runtime = runtime->get();
  shell::InvokeHandler handler = commands::make_invoke_handler(std::move(ctx));
  auto code = s.run([&]() -> std::expected<void, std::string> {
    const std::string command = mode == "filters" ? "pick_cu8_file" : mode;
    shell::Invocation inv(command, orvek::json::Value(orvek::json::Object{}), "main", [&s](shell::Answer a) {
      const auto& j = std::get<shell::JsonAnswer>(a);
      std::printf("%s %s\n", j.ok ? "ok" : "rejected", j.json.c_str());
      std::fflush(stdout);
      s.exit(0);
    });
    if (!handler(inv)) return std::unexpected("not taken: " + command);
    if (mode == "filters") g_timeout_add(20, print_filters, nullptr);
    return {};
  });
  (*runtime)->shutdown();
  std::fflush(stdout);
  return code ? *code : 1;
}
