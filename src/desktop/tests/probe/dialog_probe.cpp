// Started by the desktop tests: shows one of the system's dialogs and prints the answer, which the test gives
// with xdotool.
//
//   orvek_desktop_dialog_probe ask|message|open|folder|save

#include <cstdio>
#include <string>
#include <thread>

#include "desktop/shell/shell.h"

namespace shell = orvek::desktop::shell;

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  auto made = shell::make_gtk_shell({});
  if (!made) {
    std::printf("no shell: %s\n", made.error().c_str());
    return 1;
  }
  shell::Shell& s = **made;
  std::thread waiter;
  // The callback opens the dialog and returns at once; the blocking wait goes to a thread of its
  // own, because waiting here would hold up the loop that has to show the dialog and take the
  // answer.
  auto code = s.run([&]() -> std::expected<void, std::string> {
    auto& d = s.dialogs();
    if (mode == "ask" || mode == "message") {
      shell::MessageOptions o{"確認", "続けますか", shell::MessageKind::warning};
      auto rx = mode == "ask" ? d.ask(o) : d.message(o);
      waiter = std::thread([&s, rx = std::move(rx)]() mutable {
        auto r = rx.blocking_wait();
        std::printf("%s\n", !r ? "gone" : *r ? "yes" : "no");
        s.exit(0);
      });
      return {};
    }
    shell::PathAnswer rx = mode == "open"     ? d.open_file({"ファイルを選ぶ", {{"IQ", {"*.cu8"}}}})
                           : mode == "folder" ? d.pick_folder({"フォルダを選ぶ"})
                                              : d.save_file({"保存先", "orvek-report-1.txt", {}});
    waiter = std::thread([&s, rx = std::move(rx)]() mutable {
      auto r = rx.blocking_wait();
      // Two layers: no result prints gone, a result without a path prints cancelled. The joined
      // string is a temporary that lives until printf has returned.
      std::printf("%s\n", !r ? "gone" : *r ? ("path " + **r).c_str() : "cancelled");
      s.exit(0);
    });
    return {};
  });
  // Destroying a joinable thread ends the program, so the waiter is joined; it is not joinable
  // when run failed before the callback.
  if (waiter.joinable()) waiter.join();
  std::fflush(stdout);
  return code ? *code : 1;
}
