#pragma once
// What the shell's opener accepts. Pages show text that came over the air, so a URL a page asks to open must be
// a well-formed http or https URL with a host; it goes to the desktop's handler as one argument, never through
// a shell.

#include <expected>
#include <string>
#include <string_view>

namespace orvek::desktop::shell {

// The URL as it will be handed on, or why it is refused.
std::expected<std::string, std::string> check_open_url(std::string_view url);

}  // namespace orvek::desktop::shell
