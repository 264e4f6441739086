// talvexidctl: inspect and drive the account daemon of this desktop session over the session bus.
#include <stdlib.h>

#include <charconv>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/talvexidctl/commands.h"

namespace {

using namespace talvex::cmd::ctl;

// Nothing ties this text to the code: a change to the Exit values, the defaults in Options or the
// option loop in main has to be repeated here.
constexpr char kHelp[] =
    "Usage: talvexidctl [OPTIONS] COMMAND [ARGS]\n"
    "\n"
    "Inspect and drive the account daemon of this desktop session.\n"
    "\n"
    "Commands:\n"
    "  status                       signed in, who, sync state, last sync, developer mode\n"
    "  login                        sign in through the desktop's sign-in window and wait for it\n"
    "  logout                       sign out and wait for it\n"
    "  sync                         run a settings sync now and wait for its end\n"
    "  switches [list]              the settings sync switches\n"
    "  switches get NAME            one switch\n"
    "  switches set NAME on|off     set a switch (\"enabled\" is the main switch)\n"
    "  apps [list]                  allow-listed cloud applications and their switches\n"
    "  apps set PATH|NAME on|off    set an application's switch (\"enabled\": the main switch)\n"
    "  devices [--page N] [--page-size N]\n"
    "                               the account's devices\n"
    "  unlock                       switch developer mode on for this machine and wait for it\n"
    "  monitor [--count N]          print the daemon's signals and property changes as they happen\n"
    "\n"
    "Options:\n"
    "  --json                       print only JSON on standard output (monitor: one object per line);\n"
    "                               a failure prints {\"error\":{...},\"exit_code\":N}\n"
    "  --address ADDRESS            the session bus address (default: DBUS_SESSION_BUS_ADDRESS)\n"
    "  --timeout SECONDS            how long login, logout, sync and unlock wait (default 120;\n"
    "                               0: no limit); monitor stops after it when given\n"
    "  --no-wait                    return once the daemon took the request\n"
    "  -h, --help                   this text\n"
    "\n"
    "Exit codes:\n"
    "  0 success   1 the daemon reported an error   2 bad command line\n"
    "  3 daemon or bus not available   4 not signed in   5 timed out\n"
    "  6 the sync ran and failed   7 refused now (switched off, region, too soon after the last sync)\n";

// The whole text must be one number: an empty text, "5s", "+5" and values too large for long are
// refused. After "5s" out already holds 5, so callers must look at the result before using it.
bool Number(std::string_view text, long& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// With --json the failure goes to standard output, where a script reads its answer; otherwise it
// goes to standard error.
void PrintFailure(const Failure& f, bool json) {
  if (json) {
    // Missing codes and names are written as null so that these keys are present in every failure;
    // "data" appears only when the daemon sent some.
    Json error = {{"message", f.message},
                  {"code", f.code ? Json(*f.code) : Json(nullptr)},
                  {"dbus_error", f.dbus_error.empty() ? Json(nullptr) : Json(f.dbus_error)}};
    if (!f.data.is_null()) error["data"] = f.data;
    Json out = {{"error", error}, {"exit_code", f.exit}};
    // Indent -1 keeps the object on one line. Without the replace handler, dump would throw on
    // invalid UTF-8, which a word from the command line can bring into the message.
    std::fprintf(stdout, "%s\n", out.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
  } else {
    std::fprintf(stderr, "talvexidctl: %s\n", f.message.c_str());
    if (f.exit == kUsage) std::fprintf(stderr, "Try 'talvexidctl --help'.\n");
  }
}

}  // namespace

// Reads the whole command line first, then checks it, and opens the bus only when it is sound. Bad
// usage is therefore reported even where no bus is running.
int main(int argc, char** argv) {
  Options options;
  Args args;
  std::string command;
  bool timeout_given = false;
  std::string bad;
  std::vector<std::string> words(argv + 1, argv + argc);
  for (size_t i = 0; i < words.size(); ++i) {
    std::string w = words[i];
    std::string value;
    bool has_value = false;
    if (w.rfind("--", 0) == 0 && w.find('=') != std::string::npos) {
      // Split at the first "=", so "--address=a=b" gives the value "a=b". The value is cut out
      // before w is shortened, since it is taken from w.
      value = w.substr(w.find('=') + 1);
      w = w.substr(0, w.find('='));
      has_value = true;
    }
    // Takes the value attached with "=" or else the next word, and moves i past that word so that
    // it is not read again as a command or argument.
    auto take = [&](std::string& out) {
      if (has_value) {
        out = value;
        return true;
      }
      // An option's value never starts with "--": "--timeout --json" lacks the number.
      if (i + 1 >= words.size() || words[i + 1].rfind("--", 0) == 0) return false;
      out = words[++i];
      return true;
    };
    // The first mistake is reported; the rest of the line is still read (for --json).
    auto complain = [&](const std::string& text) {
      if (bad.empty()) bad = text;
    };
    // A value below min may already be in out when this returns false, so the branches below copy
    // n only on true. "--timeout -5" takes "-5" as its value and fails on the range.
    auto number = [&](long& out, long min) {
      std::string text;
      if (!take(text) || !Number(text, out) || out < min) {
        complain(w + " needs a number of at least " + std::to_string(min));
        return false;
      }
      return true;
    };
    long n = 0;
    // Help ends the run at once with success, even if an earlier option was wrong.
    if (w == "-h" || w == "--help") {
      std::fputs(kHelp, stdout);
      return kOk;
    } else if (w == "--json") {
      options.json = true;
    } else if (w == "--no-wait") {
      options.wait = false;
    } else if (w == "--address") {
      // Ctl::Open has no address parameter, so the address is passed on through the environment,
      // which has to happen before the connection is opened.
      std::string address;
      if (!take(address) || address.empty()) {
        complain("--address needs a bus address");
      } else {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
      }
    } else if (w == "--timeout") {
      if (number(n, 0)) options.timeout = std::chrono::seconds(n), timeout_given = true;
    } else if (w == "--page") {
      // Clamped before the cast to int: 3000000000 becomes 2147483647.
      if (number(n, 1)) args.page = static_cast<int>(std::min<long>(n, INT32_MAX));
    } else if (w == "--page-size") {
      if (number(n, 1)) args.page_size = static_cast<int>(std::min<long>(n, INT32_MAX));
    } else if (w == "--count") {
      // Zero means no limit in Args, and is reached only by leaving the option out.
      if (number(n, 1)) args.count = n;
    } else if (w.size() > 1 && w[0] == '-' && w != "-") {
      complain("unknown option " + w);
    } else if (command.empty()) {
      // The first word that is not an option names the command and later ones are its arguments,
      // so options may stand before, between or after them.
      command = w;
    } else {
      args.words.push_back(w);
    }
  }

  using Command = std::function<Outcome<Result>(Ctl&, const Args&)>;
  static const std::map<std::string, Command> commands = {
      {"status", Status}, {"login", Login},   {"logout", Logout},   {"sync", Sync},      {"switches", Switches},
      {"apps", Apps},     {"devices", Devices}, {"unlock", Unlock}, {"monitor", Monitor},
  };
  Failure usage;
  usage.exit = kUsage;
  if (bad.empty() && command.empty()) bad = "no command given";
  // This may be end(), but then bad is set by the next check at the latest, and main returns
  // before the iterator is used.
  auto it = commands.find(command);
  if (bad.empty() && it == commands.end()) bad = "unknown command \"" + command + "\"";
  const bool takes_words = command == "switches" || command == "apps";
  // Words given to switches, apps, devices and monitor are let through and reach the command in
  // args.
  if (bad.empty() && !takes_words && command != "devices" && command != "monitor" && !args.words.empty()) {
    bad = command + " takes no arguments";
  }
  if (!bad.empty()) {
    usage.message = bad;
    PrintFailure(usage, options.json);
    return kUsage;
  }
  // Without a --timeout of its own, monitor runs with no limit instead of the default 120 seconds.
  // This must come before Ctl::Open, which takes its own copy of the options.
  if (command == "monitor" && !timeout_given) options.timeout = std::chrono::seconds(0);

  auto ctl = Ctl::Open(options);
  if (!ctl) {
    PrintFailure(ctl.error(), options.json);
    return ctl.error().exit;
  }
  auto result = it->second(**ctl, args);
  if (!result) {
    PrintFailure(result.error(), options.json);
    return result.error().exit;
  }
  if (options.json) {
    // Result starts with an empty object, which would print {}. A command that wants no closing
    // line has to set json to null.
    if (!result->json.is_null()) {
      std::fprintf(stdout, "%s\n", result->json.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    }
  } else {
    std::fputs(result->text.c_str(), stdout);
  }
  std::fflush(stdout);
  // A command can return output together with a non-zero exit code, so the output is printed first
  // and the code is passed on unchanged.
  return result->exit;
}
