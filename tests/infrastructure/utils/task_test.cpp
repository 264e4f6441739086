/*
 * Checks named background tasks whose escaping exceptions are caught and logged with a stack trace
 * instead of ending the process. The fixture sends the log to a file in a temporary directory, and
 * tests read it back after the work is done. The later tests cover the life of a handle: joining,
 * detaching, and a task that destroys its own handle.
 */
#include "infrastructure/utils/task.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "infrastructure/log/log.h"
#include "support/temp_dir.h"

namespace talvex::infrastructure::utils {
namespace {

using ::testing::HasSubstr;

// Has no what() text, so the log can only name the type.
struct NotAnException {};

class TaskTest : public ::testing::Test {
 protected:
  TaskTest() {
    log::Options options;
    options.file = dir_.path() / "task.log";
    options.level = log::Level::Debug;
    options.to_stdout = false;
    options.signal_watcher = false;
    log::InitWithOptions(options);
  }

  // Flushes first, so that records still on their way to the file are part of the text.
  std::string LogText() {
    EXPECT_TRUE(log::Flush());
    return test::Slurp(dir_.path() / "task.log");
  }

  // The log record that contains needle, from its start to the end of the log (a record
  // with a stack trace spans several lines).
  std::string RecordWith(const std::string& needle) {
    std::string text = LogText();
    auto at = text.find(needle);
    if (at == std::string::npos) return "";
    // Steps back from the match to the end of the line before it; without one the record is the
    // first line of the log.
    auto start = text.rfind('\n', at);
    return text.substr(start == std::string::npos ? 0 : start + 1);
  }

  test::TempDir dir_;
};

std::string ThreadName() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

TEST_F(TaskTest, EscapingFailureIsLoggedWithTraceAndEndsOnlyThatTask) {
  // The guard text identifies the record, fail throws, and err is the text expected after it.
  struct Case {
    const char* guard;
    std::function<void()> fail;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"TaskDealing fail", [] { throw std::runtime_error("boom"); }, "err=boom,trace="},
      {"DoClear  call TickerMsgPullSec", [] { throw 42; }, "err=exception of type int,trace="},
      {"MonitorLogin fail", [] { throw NotAnException{}; }, "NotAnException,trace="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.guard);
    std::atomic<bool> after_throw{false};
    // The task refers to locals of this loop round, so it must be joined before the round ends.
    auto task = StartTask("failing", c.guard, [&] {
      c.fail();
      after_throw = true;
    });
    ASSERT_TRUE(task.Joinable());
    task.Join();
    EXPECT_FALSE(after_throw);

    std::string record = RecordWith(std::string(c.guard) + " err=");
    ASSERT_FALSE(record.empty()) << LogText();
    // The trace spreads over further lines, so the level is looked for in the first line only.
    EXPECT_THAT(record.substr(0, record.find('\n')), HasSubstr("\tERROR\t"));
    EXPECT_THAT(record, HasSubstr(c.err));
    // The trace lists the frames of the task's thread, down to the thread start in the C library.
    EXPECT_THAT(record.substr(record.find(",trace=")), HasSubstr("libc.so"));
  }

  // The process goes on, and so do other tasks.
  std::promise<int> result;
  auto fine = StartTask("fine", "unused fail", [&] { result.set_value(7); });
  EXPECT_EQ(result.get_future().get(), 7);
  EXPECT_THAT(LogText(), ::testing::Not(HasSubstr("unused fail")));
}

// The exception stops at RunGuarded: the caller sees false and goes on. Both runs count, so ran
// ends at 2.
TEST_F(TaskTest, RunGuardedTellsWhetherTheWorkFinished) {
  int ran = 0;
  EXPECT_TRUE(RunGuarded("onMsgDeal  fail", [&] { ++ran; }));
  EXPECT_FALSE(RunGuarded("onMsgDeal  fail", [&] {
    ++ran;
    throw std::logic_error("bad event");
  }));
  EXPECT_EQ(ran, 2);
  EXPECT_THAT(RecordWith("onMsgDeal  fail err="), HasSubstr("onMsgDeal  fail err=bad event,trace="));
}

// Linux limits a thread name to 15 characters plus the terminator, so the longer name is cut after
// "a-name-longer-t".
TEST_F(TaskTest, ThreadCarriesTheTaskName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"kv-events", "kv-events"},
      {"a-name-longer-than-fifteen", "a-name-longer-t"},
  };
  for (const auto& [given, seen] : cases) {
    std::string name;
    // Join returns after the task has ended, so name can be read without further locking.
    StartTask(given, "name fail", [&] { name = ThreadName(); }).Join();
    EXPECT_EQ(name, seen);
  }
}

TEST_F(TaskTest, DestroyingAHandleJoinsAndDetachLetsTheTaskRunOn) {
  std::atomic<bool> done{false};
  {
    // The sleep makes the task outlast the block unless the handle's destructor waits for it.
    auto task = StartTask("joined", "join fail", [&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done = true;
    });
  }
  EXPECT_TRUE(done);

  auto finished = std::make_shared<std::promise<void>>();
  auto future = finished->get_future();
  // The task shares ownership of the promise, because once detached it may run on after this scope
  // is gone.
  auto task = StartTask("detached", "detach fail", [finished] { finished->set_value(); });
  task.Detach();
  EXPECT_FALSE(task.Joinable());
  future.get();

  Task empty;
  EXPECT_FALSE(empty.Joinable());
  empty.Join();  // harmless
}

// A thread that joined itself would wait forever, so the handle's destructor must not join when it
// runs on the task's own thread.
TEST_F(TaskTest, TaskThatDropsItsOwnHandleDoesNotDeadlock) {
  auto holder = std::make_shared<std::optional<Task>>();
  std::promise<void> stored;
  auto stored_future = stored.get_future().share();
  std::promise<void> dropped;
  *holder = StartTask("self", "self fail", [holder, stored_future, &dropped] {
    // Waits until the test has stored the handle in holder; before that, reset would find nothing
    // to destroy.
    stored_future.wait();
    holder->reset();  // destroys the handle of the running task itself
    dropped.set_value();
  });
  stored.set_value();
  dropped.get_future().get();
  EXPECT_THAT(LogText(), ::testing::Not(HasSubstr("self fail")));
}

}  // namespace
}  // namespace talvex::infrastructure::utils
