// vd-standin-server [-refuse-special] -config <file>
//
// The remote server program with what only tests switch on:
//   -refuse-special  resets every stream to a speed-test target, so the
//                    core's bonded test fails and falls back to the direct one
#include <cstdio>
#include <string>
#include <vector>

#include "server/server.h"

int main(int argc, char** argv) {
  vd::server::Quirks quirks;
  std::vector<char*> rest;
  for (int i = 0; i < argc; i++) {
    if (i > 0 && std::string(argv[i]) == "-refuse-special") {
      quirks.refuseSpecial = true;
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::string path = vd::server::configArg(static_cast<int>(rest.size()), rest.data());
  if (path.empty()) {
    std::fprintf(stderr, "usage: vd-standin-server [-refuse-special] -config <file>\n");
    return 2;
  }
  auto [setup, err] = vd::server::loadSetup(path);
  if (!err) err = vd::server::runServer(setup, quirks);
  vd::server::logLine(err.message());
  return 1;
}
