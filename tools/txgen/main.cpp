/*
 * Passes the arguments after the program name to run_txgen.
 */
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return orvek::txgen::run_txgen(args, stderr);
}
