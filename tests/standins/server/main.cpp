// vd-standin-server [-refuse-special] [-local-targets] [-start-caps SILENT,STARTED,PER-SOURCE]
//                   -config <file>
//
// The remote server program with what only tests switch on:
//   -refuse-special  resets every stream to a speed-test target, so the
//                    core's bonded test fails and falls back to the direct one
//   -local-targets   relays to the machine's own and local addresses too, for
//                    a test bed whose targets live on the server's machine
//   -start-caps      the caps on connections before their hello: that sent
//                    nothing yet, whose handshake is under way, of one source
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "server/server.h"

int main(int argc, char** argv) {
  vd::server::Quirks quirks;
  // Tests listen on any free port and read it from the first output line.
  quirks.anyPort = true;
  std::vector<char*> rest;
  for (int i = 0; i < argc; i++) {
    std::string a = i > 0 ? argv[i] : "";
    if (a == "-refuse-special") {
      quirks.refuseSpecial = true;
    } else if (a == "-local-targets") {
      quirks.localTargets = true;
    } else if (a == "-start-caps" && i + 1 < argc) {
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
    std::fprintf(stderr,
                 "usage: vd-standin-server [-refuse-special] [-local-targets] "
                 "[-start-caps SILENT,STARTED,PER-SOURCE] -config <file>\n");
    return 2;
  }
  auto [setup, err] = vd::server::loadSetup(path, quirks);
  if (!err) err = vd::server::runServer(setup, quirks);
  vd::server::logLine(err.message());
  return 1;
}
