#pragma once
// The system's description of an error number, as the program shows it: "No such file or directory (os error 2)".

#include <string>

namespace orvek {

std::string os_error_text(int errnum);

}  // namespace orvek
