#include "base/os_error.h"

#include <fmt/format.h>

#include <cstring>

namespace orvek {

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be the buffer.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

}  // namespace orvek
