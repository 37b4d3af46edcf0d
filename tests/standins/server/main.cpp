// vd-standin-server [-refuse-special] [-start-caps SILENT,STARTED,PER-SOURCE] -config <file>
//
// The remote server program with what only tests switch on:
//   -refuse-special  resets every stream to a speed-test target, so the
//                    core's bonded test fails and falls back to the direct one
//   -start-caps      the caps on connections before their hello: that sent
//                    nothing yet, whose handshake is under way, of one source
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/server.h"

int main(int argc, char** argv) {
  vd::server::Quirks quirks;
  std::vector<char*> rest;
  for (int i = 0; i < argc; i++) {
    const std::string a = argv[i];
    if (i > 0 && a == "-refuse-special") {
      quirks.refuseSpecial = true;
    } else if (i > 0 && a == "-start-caps" && i + 1 < argc) {
      char* end = argv[++i];
      for (size_t* cap :
           {&quirks.starts.silent, &quirks.starts.started, &quirks.starts.perSource}) {
        *cap = std::strtoul(end, &end, 10);
        if (*end == ',') end++;
      }
    } else {
      rest.push_back(argv[i]);
    }
  }
  std::string path = vd::server::configArg(static_cast<int>(rest.size()), rest.data());
  if (path.empty()) {
    std::fprintf(
        stderr,
        "usage: vd-standin-server [-refuse-special] [-start-caps SILENT,STARTED,PER-SOURCE] "
        "-config <file>\n");
    return 2;
  }
  auto [setup, err] = vd::server::loadSetup(path);
  if (!err) err = vd::server::runServer(setup, quirks);
  vd::server::logLine(err.message());
  return 1;
}
