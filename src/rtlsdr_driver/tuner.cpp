/*
 * Names each BlogVariant for display; a value outside the enum gives "?".
 */
#include "rtlsdr_driver/tuner.h"

namespace orvek::rtlsdr {

std::string_view to_string(BlogVariant b) {
  switch (b) {
    case BlogVariant::None: return "None";
    case BlogVariant::V4: return "V4";
    case BlogVariant::V4L: return "V4L";
  }
  return "?";
}

}  // namespace orvek::rtlsdr
