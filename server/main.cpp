// velquin-drasso-server -config <file>
#include <cstdio>

#include "server/server.h"

int main(int argc, char** argv) {
  std::string path = vd::server::configArg(argc, argv);
  if (path.empty()) {
    std::fprintf(stderr, "usage: velquin-drasso-server -config <file>\n");
    return 2;
  }
  auto [setup, err] = vd::server::loadSetup(path);
  // runServer returns only on a start-up failure, so every path here logs an error and exits with
  // status 1.
  if (!err) err = vd::server::runServer(setup);
  vd::server::logLine(err.message());
  return 1;
}
