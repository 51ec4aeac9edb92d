/*
 * Drops the program name, if present, and hands over to qiv::run.
 */
#include <string>
#include <vector>

#include "qivpeer/startup.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return qiv::run(args, qiv::builtInHostedRelay());
}
