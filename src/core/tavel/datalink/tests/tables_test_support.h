#pragma once
// A real temporary folder for the table tests, removed with everything in it when the test ends.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "base/testing/temp_folder.h"

namespace orvek::datalink::testing {

using TempFolder = orvek::testing::TempFolder;

}  // namespace orvek::datalink::testing
