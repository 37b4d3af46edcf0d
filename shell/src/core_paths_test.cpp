/*
 * Checks where core_exe_for finds the core. A temporary prefix with bin/ is rebuilt for each case,
 * executable scripts are put beside the shell and in the installed tree as the case says, and the
 * expected choice is compared.
 */
#include "shell/src/core_paths.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace vd::shell {
namespace {

namespace fs = std::filesystem;

// A prefix with bin/ for the shell; the core is put where each case says.
TEST(CorePathsTest, BesideTheShellThenInTheInstalledTree) {
  char tmpl[] = "/tmp/vd-core-paths-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path root = tmpl;
  const std::string shell = (root / "bin" / "velquin-drasso").string();
  const std::string beside = (root / "bin" / "velquin-drasso-core").string();
  const std::string installed = (root / kCoreInstallDir / "velquin-drasso-core").string();

  struct Case {
    const char* name;
    bool beside, installed;
    mode_t mode;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"build tree", true, false, 0755, beside},
      {"both: the build tree's wins", true, true, 0755, beside},
      {"installed tree", false, true, 0755, installed},
      {"none: the one beside, which fails to start", false, false, 0755, beside},
      {"not executable counts as missing", false, true, 0644, beside},
  };
  for (const auto& c : cases) {
    // The tree is rebuilt for each case so files from an earlier case cannot decide a later one.
    fs::remove_all(root);
    fs::create_directories(root / "bin");
    fs::create_directories(root / kCoreInstallDir);
    for (auto [put, path] : {std::pair{c.beside, beside}, std::pair{c.installed, installed}}) {
      if (!put) continue;
      // The content is never run; only the file's existence and its mode matter.
      std::ofstream(path) << "#!/bin/sh\n";
      // Mode 0644 has no execute bit, so that case must fall back to the path beside the shell.
      ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    }
    EXPECT_EQ(core_exe_for(shell), c.want) << c.name;
  }
  // A bare name without a slash yields an empty path.
  EXPECT_EQ(core_exe_for("velquin-drasso"), "");
  fs::remove_all(root);
}

}  // namespace
}  // namespace vd::shell
