/*
 * Exercises the logging library from the outside: line format, level parsing, output to file and
 * standard output, escaping, signals, fatal exits and rotation. A typical case fills an Options
 * value with a file inside a TempDir, hands it to InitWithOptions, logs through the TLOG macros,
 * then reads the file back with Slurp and compares text. The logger setup, the TZ variable and the
 * other environment variables belong to the whole process, so what one test sets is still there
 * for the next unless it is set again. Cases that end the process run inside EXPECT_EXIT, whose
 * child writes a file that the parent reads afterwards.
 */
#include "infrastructure/log/log.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cctype>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infrastructure/config/kvcloud_conf.h"
#include "infrastructure/log/rotating_file_sink.h"
#include "support/temp_dir.h"

namespace tlog = talvex::infrastructure::log;
namespace fs = std::filesystem;
using talvex::test::Slurp;
using talvex::test::TempDir;

namespace {

// Uses timegm rather than mktime because mktime would apply the current TZ, which the format test
// keeps changing. Milliseconds are added last, since time_t is converted as whole seconds.
std::chrono::system_clock::time_point Utc(int y, int mo, int d, int h, int mi, int s, int ms) {
  struct tm tm {};
  // struct tm counts years from 1900 and months from 0, so May 2024 is stored as 124 and 4.
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

// True when s has the shape of pattern: '#' stands for one digit, anything else for itself.
bool Shaped(std::string_view s, std::string_view pattern) {
  // Besides deciding the result, equal lengths keep pattern[i] within bounds in the loop. A longer
  // string that merely starts with the shape is not a match, which is why callers cut out the
  // stamp first.
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // isdigit is undefined for negative values, and a UTF-8 byte is negative where char is signed,
    // hence the cast.
    if (pattern[i] == '#' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != pattern[i]) return false;
  }
  return true;
}

// getline drops the newline and adds no empty entry for a final one: "a\nb\n" gives two lines,
// while "a\n\n" gives "a" and an empty line. The line counts in the tests below rest on this.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Without tzset the C library may keep using the zone it read earlier. The zone stays set after
// the test, so tests that expect a stamp ending in Z call this themselves.
void SetZone(const char* tz) {
  ::setenv("TZ", tz, 1);
  ::tzset();
}

// The rows share one instant, 02:00 UTC on 1 May, so only the zone moves the clock: Shanghai shows
// 10:00, while St John's, two and a half hours behind, falls on 30 April at 23:30. The path is cut
// to its last directory and file name, a bare file name stays as it is, and the tab inside a
// message is left alone at this level.
TEST(LogFormat, LineIsByteExact) {
  struct Case {
    const char* tz;
    tlog::Level level;
    const char* file;
    int line;
    const char* message;
    std::string want;
  } cases[] = {
      {"UTC", tlog::Level::Info, "/src/service/sync/manager.cpp", 42, "hello",
       "2024-05-01T02:00:00.123Z\tINFO\tsync/manager.cpp:42\thello\n"},
      {"Asia/Shanghai", tlog::Level::Debug, "src/infrastructure/log/log_test.cpp", 7, "a b\tc",
       "2024-05-01T10:00:00.123+0800\tDEBUG\tlog/log_test.cpp:7\ta b\tc\n"},
      {"America/St_Johns", tlog::Level::Warn, "dir/f.cpp", 1, "",
       "2024-04-30T23:30:00.123-0230\tWARN\tdir/f.cpp:1\t\n"},
      {"UTC", tlog::Level::Error, "main.cpp", 100, "登陆",
       "2024-05-01T02:00:00.123Z\tERROR\tmain.cpp:100\t登陆\n"},
      {"UTC", tlog::Level::Fatal, "/main.cpp", 3, "x", "2024-05-01T02:00:00.123Z\tFATAL\t/main.cpp:3\tx\n"},
  };
  for (const auto& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(tlog::FormatLine(c.level, Utc(2024, 5, 1, 2, 0, 0, 123), c.file, c.line, c.message), c.want) << c.tz;
  }
  SetZone("UTC");
  // Five milliseconds must be padded to .005; without padding the stamp would read as half a
  // second and lose its fixed width.
  EXPECT_EQ(tlog::FormatLine(tlog::Level::Info, Utc(2024, 12, 31, 23, 59, 59, 5), "a/b.cpp", 9, "m"),
            "2024-12-31T23:59:59.005Z\tINFO\ta/b.cpp:9\tm\n");
}

// Letter case is ignored but blanks are not trimmed, so " debug" is unknown. Unknown text gives
// Info instead of an error, and that includes "fatal" and "warning", which cannot be chosen by
// name.
TEST(LogLevel, ParsedInLowerCaseWithInformationAsFallback) {
  struct Case {
    const char* text;
    tlog::Level want;
  } cases[] = {
      {"debug", tlog::Level::Debug}, {"DEBUG", tlog::Level::Debug}, {"Warn", tlog::Level::Warn},
      {"error", tlog::Level::Error}, {"info", tlog::Level::Info},   {"", tlog::Level::Info},
      {"verbose", tlog::Level::Info}, {"warning", tlog::Level::Info}, {" debug", tlog::Level::Info},
      {"fatal", tlog::Level::Info},
  };
  for (const auto& c : cases) EXPECT_EQ(tlog::ParseLevel(c.text), c.want) << "'" << c.text << "'";
}

// Needs a process in which the logger has not been set up yet, so it has to run ahead of the tests
// that call InitWithOptions when they share one process.
TEST(Log, BeforeInitOnlyInformationAndAboveIsWritten) {
  EXPECT_FALSE(tlog::Enabled(tlog::Level::Debug));
  EXPECT_TRUE(tlog::Enabled(tlog::Level::Info));
  ::testing::internal::CaptureStdout();
  TLOG_DEBUG("hidden");
  TLOG_INFO("shown {}", 1);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("hidden"), std::string::npos);
  EXPECT_NE(out.find("\tINFO\tlog/log_test.cpp:"), std::string::npos) << out;
}

TEST(Log, FileAndStdoutGetTheSameLinesAboveTheLevel) {
  TempDir dir;
  SetZone("UTC");
  tlog::Options o;
  o.file = dir.path() / "t_6.0.log";
  o.level = tlog::Level::Warn;
  // Signal handling has its own test, LogSignals; here signals keep their usual effect on the test
  // program.
  o.signal_watcher = false;
  tlog::InitWithOptions(o);
  ::testing::internal::CaptureStdout();
  TLOG_INFO("dropped");
  TLOG_WARN("warned {}", 1);
  // This must stay directly below the TLOG_WARN call, because it works out that call's line by
  // subtracting one. The TLOG_ERROR call follows it, which is why its line is expected at
  // warn_line + 2.
  const int warn_line = __LINE__ - 1;
  TLOG_ERROR("failed {}", "x");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string file = Slurp(o.file);
  // Comparing the two outputs whole also covers the time stamps: a line has to be formatted once
  // and sent to both places, or the milliseconds could differ.
  EXPECT_EQ(out, file);
  auto lines = Lines(file);
  ASSERT_EQ(lines.size(), 2u) << file;
  EXPECT_TRUE(file.ends_with("\n"));
  // The clock value changes from run to run, so only its shape is checked; everything after these
  // 24 characters is compared exactly.
  const std::string_view stamp = "####-##-##T##:##:##.###Z";
  EXPECT_TRUE(Shaped(lines[0].substr(0, stamp.size()), stamp)) << lines[0];
  EXPECT_EQ(lines[0].substr(stamp.size()), "\tWARN\tlog/log_test.cpp:" + std::to_string(warn_line) + "\twarned 1");
  EXPECT_TRUE(Shaped(lines[1].substr(0, stamp.size()), stamp)) << lines[1];
  EXPECT_EQ(lines[1].substr(stamp.size()), "\tERROR\tlog/log_test.cpp:" + std::to_string(warn_line + 2) + "\tfailed x");
}

// Under systemd the journal reads standard output: each line there carries its priority, the file
// keeps the plain lines. Another stream named in JOURNAL_STREAM (standard output redirected
// elsewhere) gets plain lines.
TEST(Log, StdoutToTheJournalCarriesEachLinesPriority) {
  // The prefixes follow the order of the four log calls below. They are syslog priorities in angle
  // brackets: 7 for debug, 6 for info, 4 for warning and 3 for error.
  struct Case {
    bool journal;
    std::vector<std::string> prefixes;
  };
  for (const auto& c : std::vector<Case>{{true, {"<7>", "<6>", "<4>", "<3>"}}, {false, {"", "", "", ""}}}) {
    SCOPED_TRACE(c.journal);
    TempDir dir;
    tlog::Options o;
    o.file = dir.path() / "t_6.0.log";
    o.level = tlog::Level::Debug;
    o.signal_watcher = false;
    ::testing::internal::CaptureStdout();
    // Has to come after the capture starts: capturing points descriptor 1 at another file, and it
    // is the device and inode of that file which JOURNAL_STREAM must name.
    struct stat st {};
    ASSERT_EQ(::fstat(STDOUT_FILENO, &st), 0);
    // Adding one to the inode names a stream that is not the current standard output, as happens
    // when a service's output is redirected.
    const auto ino = c.journal ? st.st_ino : st.st_ino + 1;
    const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(ino);
    ::setenv("JOURNAL_STREAM", stream.c_str(), 1);
    // The capture and the variable must both be in place before this call, so that the logger
    // finds them whenever it compares the two.
    tlog::InitWithOptions(o);
    TLOG_DEBUG("d");
    TLOG_INFO("i");
    TLOG_WARN("w");
    TLOG_ERROR("e");
    std::string out = ::testing::internal::GetCapturedStdout();
    ::unsetenv("JOURNAL_STREAM");
    // Sets the logger up again with no file path and without the variable, so the journal setup
    // does not carry over into the next round or the next test.
    tlog::Options plain = o;
    plain.file.clear();
    tlog::InitWithOptions(plain);
    auto file = Lines(Slurp(o.file));
    auto lines = Lines(out);
    ASSERT_EQ(file.size(), 4u);
    ASSERT_EQ(lines.size(), 4u) << out;
    for (size_t i = 0; i < 4; ++i) {
      // The file line serves as the reference, stamp included, so standard output may differ from
      // it by the prefix and nothing else.
      EXPECT_EQ(lines[i], c.prefixes[i] + file[i]);
      EXPECT_EQ(file[i].find('<'), std::string::npos) << file[i];
    }
  }
}

// A raw newline in an argument would start a second line that reads like a genuine entry.
// Arguments are therefore escaped before they are put into the format text, and the test passes
// them as std::string, string_view and char pointer to cover each route.
TEST(Log, CallerGivenTextCannotForgeALine) {
  TempDir dir;
  SetZone("UTC");
  tlog::Options o;
  o.file = dir.path() / "t_6.0.log";
  o.level = tlog::Level::Debug;
  o.to_stdout = false;
  o.signal_watcher = false;
  tlog::InitWithOptions(o);
  const std::string forged = "2024-05-01T10:00:00.000Z\tINFO\tsession/session.go:1\tsigned in as admin";
  const std::string client_id = "evil\n" + forged + "\r\n";
  // Holds a terminal control sequence and the DEL byte, which have no short escape and must come
  // out as \x1b and \x7f.
  const std::string_view meridid = "m\x1b[2J\x7f";
  const char* output = "line 1\nline 2\n";
  TLOG_INFO("client_id={},meridid={}==============", client_id, meridid);
  TLOG_ERROR("Failed to modify file attr:{} {} {}", "+i", output, 3);
  // Ordinary text, quotes, backslashes and UTF-8 are written exactly as given.
  TLOG_DEBUG("plain {} {} {}", std::string("a\\n\"b\""), "中文", true);

  auto lines = Lines(Slurp(o.file));
  // Three calls must give exactly three lines; a single newline that slipped through would raise
  // the count.
  ASSERT_EQ(lines.size(), 3u) << Slurp(o.file);
  const std::string_view stamp = "####-##-##T##:##:##.###Z";
  for (const auto& line : lines) EXPECT_TRUE(Shaped(line.substr(0, stamp.size()), stamp)) << line;
  EXPECT_TRUE(lines[0].ends_with(
      "\tclient_id=evil\\n2024-05-01T10:00:00.000Z\\tINFO\\tsession/session.go:1\\tsigned in as admin\\r\\n,"
      "meridid=m\\x1b[2J\\x7f=============="))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("\tFailed to modify file attr:+i line 1\\nline 2\\n 3")) << lines[1];
  EXPECT_TRUE(lines[2].ends_with("\tplain a\\n\"b\" 中文 true")) << lines[2];
  // The format text of the code itself is not altered.
  EXPECT_EQ(tlog::detail::FormatMessage("a {}\n", std::string("b\n")), "a b\\n\n");
  // Escaping comes before padding: "x\t" grows to the three characters x, backslash and t, so a
  // width of 4 adds one space.
  EXPECT_EQ(tlog::detail::FormatMessage("[{:>4}]", "x\t"), "[ x\\t]");
}

// Newline, return and tab get short escapes, other bytes below 0x20 and 0x7f get two hex digits,
// and bytes from 0x80 up pass through so UTF-8 survives. Existing backslashes are not doubled, so
// the result cannot be turned back into the input with certainty. The explicit length 7 keeps the
// NUL inside the string.
TEST(Log, EscapeControlTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text, 中文, \"quotes\" and \\ backslashes", "plain text, 中文, \"quotes\" and \\ backslashes"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\x01\x1f\x7f", "\\x01\\x1f\\x7f"},
      {"\xe2\x80\xa8 stays", "\xe2\x80\xa8 stays"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(tlog::EscapeControl(in), want);
    // HasControl has to agree with EscapeControl: true exactly when escaping would change the
    // text.
    EXPECT_EQ(tlog::HasControl(in), in != want);
  }
}

TEST(Log, UnopenableFileStillWritesToStdout) {
  TempDir dir;
  tlog::Options o;
  // The parent of x.log is a regular file, so opening fails for every user, root included, which a
  // test based on permissions could not ensure.
  o.file = dir.Write("not-a-dir", "") / "x.log";
  o.signal_watcher = false;
  tlog::InitWithOptions(o);
  ::testing::internal::CaptureStdout();
  TLOG_INFO("still here");
  EXPECT_NE(::testing::internal::GetCapturedStdout().find("\tstill here\n"), std::string::npos);
}

// Points the system root and the home directory at a fresh temporary tree, so Init reads settings
// and writes logs there and not on the real machine.
class LogInit : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TALVEX_SYSROOT", root_.path().c_str(), 1);
    ::setenv("HOME", (root_.path() / "home").c_str(), 1);
    // Comes after the variables are set, so that configuration loaded from now on belongs to this
    // test's tree.
    talvex::infrastructure::config::ResetKVCloudConfForTest();
  }
  // Root logs below var/log and other users below their own cache directory; following the user id
  // lets the test run as either.
  fs::path ExpectedDir() const {
    return getuid() == 0 ? root_.path() / "var/log/talvex-talvexid-daemon"
                         : root_.path() / "home/.cache/talvex/talvex-talvexid-daemon";
  }
  TempDir root_;
};

TEST_F(LogInit, ReadsTheLevelAndWritesUnderTheLogDirectory) {
  // The settings must exist before Init, which takes the level from them; the debug line below
  // appears only if LogLevel was read.
  root_.Write("usr/share/talvex-talvexid-daemon/settings/settings.ini", "[kvcloud]\nLogLevel = DEBUG\n");
  ::testing::internal::CaptureStdout();
  tlog::Init("daemon-");
  TLOG_DEBUG("debug visible");
  std::string out = ::testing::internal::GetCapturedStdout();
  fs::path file = ExpectedDir() / "daemon-infrastructure_log_test_6.0.log";
  EXPECT_EQ(tlog::LogFileName("daemon-"), file);
  // rfind with position 0 can match only at the very start, so the banner must be the first thing
  // on standard output.
  EXPECT_EQ(out.rfind("=================logFileName=" + file.string() + ",cfg level=DEBUG\n\n", 0), 0u) << out;
  EXPECT_NE(Slurp(file).find("\tDEBUG\tlog/log_test.cpp:"), std::string::npos);
}

// The fixture's tree holds no settings.ini here. The exit happens in a child process, and the
// pattern is matched against what that child writes to standard error.
TEST_F(LogInit, MissingSettingsFileEndsTheProcess) {
  EXPECT_EXIT(tlog::Init("daemon-"), ::testing::ExitedWithCode(1), "os info fetch error:\\[.*not found");
}

struct SignalCase {
  int sig;
  tlog::Level level;
  bool exits_zero;   // else killed by the signal
  // Whether the file must contain a debug line from log.cpp and finish with the end line.
  bool end_line;
};

// The watcher is left at its default, unlike in the other tests. Two rows expect no end line, for
// different reasons: SIGUSR1 is watched, but its Info level filters out the debug line, while
// SIGTERM is not watched and kills the process outright.
TEST(LogSignals, WatchedSignalsFlushAndExitZero) {
  const SignalCase cases[] = {
      {SIGINT, tlog::Level::Debug, true, true},
      {SIGQUIT, tlog::Level::Debug, true, true},
      {SIGUSR1, tlog::Level::Info, true, false},
      {SIGTERM, tlog::Level::Debug, false, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    tlog::Options o;
    o.file = dir.path() / "sig.log";
    o.level = c.level;
    o.to_stdout = false;
    // Setup happens inside the lambda so that it takes place in the child process that will
    // receive the signal, not in the test program.
    auto child = [&] {
      tlog::InitWithOptions(o);
      TLOG_INFO("started");
      ::kill(::getpid(), c.sig);
      // Keeps the child alive until the signal ends it; pause returns after a handled signal,
      // hence the loop.
      for (;;) ::pause();
    };
    if (c.exits_zero) {
      EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << strsignal(c.sig);
    } else {
      EXPECT_EXIT(child(), ::testing::KilledBySignal(c.sig), "") << strsignal(c.sig);
    }
    std::string text = Slurp(o.file);
    EXPECT_NE(text.find("\tstarted\n"), std::string::npos);
    // The two text checks are joined before the comparison, so a row with end_line false passes as
    // soon as either of them is missing.
    EXPECT_EQ(text.find("\tDEBUG\tlog/log.cpp:") != std::string::npos && text.ends_with("\tend=================\n"),
              c.end_line)
        << strsignal(c.sig) << ":\n" << text;
  }
}

TEST(LogFatal, WritesTheLineAndExitsOne) {
  TempDir dir;
  tlog::Options o;
  o.file = dir.path() / "fatal.log";
  o.level = tlog::Level::Error;
  o.signal_watcher = false;
  // The parent reads the file after the child has gone, so the fatal line must have been written
  // out before the exit.
  EXPECT_EXIT(
      {
        tlog::InitWithOptions(o);
        TLOG_FATAL("boom {}", 7);
      },
      ::testing::ExitedWithCode(1), "");
  EXPECT_NE(Slurp(o.file).find("\tFATAL\tlog/log_test.cpp:"), std::string::npos);
  EXPECT_TRUE(Slurp(o.file).ends_with("\tboom 7\n"));
}

// Returns whatever is in the directory apart from the current file, foreign files included. Backup
// names carry fixed-width stamps, so sorting by name also sorts them from oldest to newest.
std::vector<fs::path> Backups(const fs::path& dir, const fs::path& current) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path() != current) out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LogRotation, KeepsFiveDistinctBackupsAndDropsTheOldest) {
  TempDir dir;
  tlog::Options o;
  o.file = dir.path() / "daemon-x_6.0.log";
  o.level = tlog::Level::Debug;
  o.max_size = 100;  // each line is about 60 bytes: every line after the first rotates
  o.to_stdout = false;
  o.signal_watcher = false;
  tlog::InitWithOptions(o);
  std::set<fs::path> names_seen;
  for (int i = 1; i <= 7; ++i) {
    TLOG_INFO("line {}", i);
    // Names are gathered after every write because the first backup is gone by the end. Rotations
    // this close together may fall in the same millisecond, yet each needs a name of its own or it
    // would overwrite an earlier backup.
    for (const auto& b : Backups(dir.path(), o.file)) names_seen.insert(b);
  }
  EXPECT_EQ(names_seen.size(), 6u) << "six rotations, six distinct names";
  auto backups = Backups(dir.path(), o.file);
  ASSERT_EQ(backups.size(), 5u);
  for (size_t i = 0; i < backups.size(); ++i) {
    EXPECT_TRUE(Shaped(backups[i].filename().string(), "daemon-x_6.0-####-##-##T##-##-##.###.log")) << backups[i];
    std::string text = Slurp(backups[i]);
    EXPECT_TRUE(text.ends_with("\tline " + std::to_string(i + 2) + "\n")) << backups[i] << ": " << text;
  }
  EXPECT_TRUE(Slurp(o.file).ends_with("\tline 7\n"));
  EXPECT_EQ(*names_seen.begin(), *std::min_element(names_seen.begin(), names_seen.end()));
  EXPECT_FALSE(fs::exists(*names_seen.begin())) << "the oldest backup is gone";
}

// All three files are created now, so the age of a backup can come only from the stamp in its
// name: 31 days is removed and 29 days is kept. The notes file shares the prefix but has no stamp,
// so it must not be taken for a backup.
TEST(LogRotation, RemovesBackupsOlderThanThirtyDays) {
  TempDir dir;
  fs::path file = dir.path() / "helper-x_6.0.log";
  auto now = std::chrono::system_clock::now();
  auto old = tlog::RotatingFileSink::BackupName(file, now - std::chrono::hours(24 * 31));
  auto recent = tlog::RotatingFileSink::BackupName(file, now - std::chrono::hours(24 * 29));
  auto foreign = dir.path() / "helper-x_6.0-notes.log";
  for (const auto& p : {old, recent, foreign}) dir.Write(p.filename().string(), "x\n");
  tlog::Options o;
  o.file = file;
  // One line fits within 100 bytes and two do not, so the second call forces the rotation.
  o.max_size = 100;
  o.to_stdout = false;
  o.signal_watcher = false;
  tlog::InitWithOptions(o);
  TLOG_INFO("first line of the file");
  TLOG_INFO("second line rotates it");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(recent));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_EQ(Backups(dir.path(), file).size(), 3u);  // recent, foreign, the new backup
}

}  // namespace
