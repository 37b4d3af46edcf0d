/*
 * Checks the Linux helpers directly: Exec-line quoting and the entry text, GVariant quoting round
 * trips and the parsing of gsettings output. It also checks runTool's exit status, its output and
 * its kill on time-out, and CoreLock's conflict within one process. The tool and lock tests use
 * real processes and a temporary folder.
 */
#include "core/sysproxy/sysproxy_linux.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>

#include "core/sysproxy/sysproxy.h"
#include "support/sandbox.h"

namespace vd {
namespace {

TEST(DesktopEntry, ExecQuoting) {
  struct Case {
    const char* name;
    std::string exe, dir;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"plain", "/opt/vd/core", "/home/u/.config/Velquin Drasso",
       "\"/opt/vd/core\" --restore --dir \"/home/u/.config/Velquin Drasso\""},
      // In the file a quoted $ is \\$, a backslash \\\\, a % is %%.
      {"reserved characters", "/a b/c", "/d/it's \"q\" $HOME `x` 100%\\z",
       "\"/a b/c\" --restore --dir \"/d/it's \\\\\"q\\\\\" \\\\$HOME \\\\`x\\\\` 100%%\\\\\\\\z\""},
      {"newline", "/opt/core", "/d/a\nb", std::nullopt},
      {"tab in the program path", "/opt/co\tre", "/d", std::nullopt},
      {"DEL", "/opt/core", "/d/\x7f", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restoreExecLine(c.exe, c.dir), c.line);
  }
  EXPECT_EQ(restoreDesktopEntry("X"),
            "[Desktop Entry]\nType=Application\nName=Velquin Drasso\nExec=X\nNoDisplay=true\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(GVariantText, QuoteAndUnquote) {
  for (std::string s :
       {std::string(), std::string("http://127.0.0.1:5/x.pac?t=1"), std::string("it's a \\ test"),
        std::string("tab\there\nnl"), std::string("grüße \"q\"")}) {
    SCOPED_TRACE(s);
    // The appended newline stands for the one gsettings prints after a value.
    EXPECT_EQ(gvariantUnquote(gvariantQuote(s) + "\n"), s);
  }
  // What gsettings prints.
  EXPECT_EQ(gvariantUnquote("'none'\n"), "none");
  EXPECT_EQ(gvariantUnquote("\"it's\"\n"), "it's");
  EXPECT_EQ(gvariantUnquote("'a\\u00e4\\U0001f600'"), "a\xc3\xa4\xf0\x9f\x98\x80");
  for (const char* bad : {"", "'", "none", "'a'b'", "'a", "'\\u12'", "@as []", "'\\"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(gvariantUnquote(bad), std::nullopt);
  }
}

TEST(ToolRunTest, EndsWhatOutlivesItsTime) {
  ToolRun done = runTool("/bin/sh", {"-c", "echo hi; exit 3"});
  EXPECT_EQ(done.status, 3);
  EXPECT_EQ(done.out, "hi\n");
  const char* const hanging[] = {
      "exec sleep 600",
      // Its output ends, but it does not: the wait for its end is bounded too.
      "exec >&-; exec sleep 600",
  };
  for (const char* script : hanging) {
    SCOPED_TRACE(script);
    ToolRun r = runTool("/bin/sh", {"-c", script}, std::chrono::milliseconds(200));
    EXPECT_EQ(r.status, -1);
    // Killed and reaped: no child of ours is left.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  }
}

TEST(CoreLockTest, HeldLockIsSeenAndReleased) {
  testing::TempDir dir;
  auto first = CoreLock::take(dir.path(), std::chrono::seconds(0));
  ASSERT_TRUE(first);
  // A second open of the lock file conflicts just as another process would.
  auto start = Clock::now();
  EXPECT_FALSE(CoreLock::take(dir.path(), std::chrono::milliseconds(200)));
  // The refused take must have waited out the full 200 ms before giving up.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  first.reset();
  // Once the first lock is released, a zero-wait take succeeds at once.
  EXPECT_TRUE(CoreLock::take(dir.path(), std::chrono::seconds(0)));
}

}  // namespace
}  // namespace vd
