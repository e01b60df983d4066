// Started by the desktop tests: restarts itself once, through the shell or through exec_self alone, and writes
// what each run saw to a file.
//
//   orvek_desktop_restart_probe plain OUT       exec_self with an inheritable descriptor open
//   orvek_desktop_restart_probe page OUT        a window whose page asks for the restart

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/shell/process.h"
#include "desktop/shell/shell.h"

namespace shell = orvek::desktop::shell;

namespace {

void note(const std::string& path, const std::string& line) {
  std::ofstream out(path, std::ios::app);
  out << line << '\n';
}

constexpr std::string_view kPage = R"(<!doctype html><html><body><script>
window.__ORVEK__.restart();
</script></body></html>)";

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string out = argv[2];
  std::vector<std::string> args(argv, argv + argc);

  if (argc >= 5 && std::string_view(argv[3]) == "--second") {
    // The second run: which of the first run's descriptors came along?
    const int fd = std::stoi(argv[4]);
    const bool open = fcntl(fd, F_GETFD) != -1;
    std::string line = "second";
    line += open ? " fd-open" : " fd-closed";
    for (int i = 0; i < argc; ++i) line += std::string(" ") + argv[i];
    note(out, line);
    return 0;
  }

  // An inheritable descriptor, as a library might leave one.
  const int fd = open("/dev/null", O_RDONLY);
  args.push_back("--second");
  args.push_back(std::to_string(fd));
  note(out, "first");

  if (mode == "plain") {
    const std::string why = shell::exec_self(args);
    note(out, "failed " + why);
    return 1;
  }

  shell::ShellConfig config;
  config.arguments = args;
  config.assets.find = [](std::string_view path) -> std::optional<shell::Asset> {
    if (path == "index.html") return shell::Asset{kPage, "text/html"};
    return std::nullopt;
  };
  config.cleanup = [out] { note(out, "cleanup"); };
  auto made = shell::make_gtk_shell(std::move(config));
  if (!made) {
    note(out, "no shell " + made.error());
    return 1;
  }
  auto& s = **made;
  auto code = s.run([&]() -> std::expected<void, std::string> { return s.create_window({.label = "main", .title = "probe"}); });
  note(out, "ended " + std::to_string(code ? *code : -1));
  return 1;
}
