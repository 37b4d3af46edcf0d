// velquin-drasso-server -config <file>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/standins/server/server.h"

int main(int argc, char** argv) {
  std::string path;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if ((a == "-config" || a == "--config") && i + 1 < argc) {
      path = argv[++i];
    } else if (a.rfind("-config=", 0) == 0) {
      path = a.substr(std::strlen("-config="));
    } else {
      path.clear();
      break;
    }
  }
  if (path.empty()) {
    std::fprintf(stderr, "usage: velquin-drasso-server -config <file>\n");
    return 2;
  }
  auto [setup, err] = vd::standin::loadSetup(path);
  if (!err) err = vd::standin::runServer(setup);
  std::fprintf(stderr, "velquin-drasso-server: %s\n", err.message().c_str());
  return 1;
}
