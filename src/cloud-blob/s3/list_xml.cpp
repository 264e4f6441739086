// The ListObjectsV2 answer, read with GLib's GMarkup.
#include <glib.h>

#include <charconv>
#include <vector>

#include "cloud-blob/s3/s3.h"

namespace talvex::cloud_blob::s3 {
namespace {

// Shared by the three callbacks through their user pointer. The root element is path[0], so its
// direct children are at depth 2.
struct ParseState {
  std::vector<std::string> path;  // open elements
  std::string text;
  ListResult result;
  share::ListedObject current;
  bool bad_number = false;
};

void OnStart(GMarkupParseContext*, const gchar* name, const gchar**, const gchar**, gpointer user, GError**) {
  auto* s = static_cast<ParseState*>(user);
  s->path.emplace_back(name);
  s->text.clear();
  // Starts each object afresh, so one without a LastModified does not take over the date of the
  // object before it.
  if (s->path.size() == 2 && s->path[1] == "Contents") s->current = {};
}

void OnText(GMarkupParseContext*, const gchar* text, gsize len, gpointer user, GError**) {
  // Appended, so text that arrives in several calls ends up whole; it is not NUL-terminated, hence
  // len.
  static_cast<ParseState*>(user)->text.append(text, len);
}

void OnEnd(GMarkupParseContext*, const gchar* name, gpointer user, GError**) {
  auto* s = static_cast<ParseState*>(user);
  std::string el = name;
  // Taken before the pop below, so it still counts the closing element: Contents is at depth 2 and
  // its Key at 3. The same names at other depths are ignored.
  const size_t depth = s->path.size();
  if (depth == 3 && s->path[1] == "Contents") {
    if (el == "Key") {
      s->current.Key = s->text;
    } else if (el == "Size") {
      int64_t v = 0;
      auto r = std::from_chars(s->text.data(), s->text.data() + s->text.size(), v);
      // The number must fill the whole text: "12a" and "" both set the flag, which is looked at
      // once parsing is over.
      if (r.ec != std::errc() || r.ptr != s->text.data() + s->text.size()) s->bad_number = true;
      s->current.Size = v;
    } else if (el == "LastModified") {
      std::tm tm{};
      // strptime stops after the seconds, so the ".000Z" of "2024-01-02T03:04:05.000Z" stays
      // unread; timegm then takes the fields as UTC. Text that does not fit leaves ModTime at its
      // default.
      if (strptime(s->text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) != nullptr) {
        s->current.ModTime = std::chrono::system_clock::from_time_t(timegm(&tm));
      }
    }
  } else if (depth == 2 && el == "Contents") {
    s->result.Objects.push_back(s->current);
  } else if (depth == 2 && el == "IsTruncated") {
    s->result.IsTruncated = s->text == "true";
  } else if (depth == 2 && el == "NextContinuationToken") {
    s->result.NextContinuationToken = s->text;
  }
  s->text.clear();
  if (!s->path.empty()) s->path.pop_back();
}

}  // namespace

base::Result<ListResult> ParseListObjectsV2(std::string_view xml) {
  // GMarkup does not take a document prolog.
  if (xml.substr(0, 5) == "<?xml") {
    size_t end = xml.find("?>");
    if (end != std::string_view::npos) xml.remove_prefix(end + 2);
  }
  GMarkupParser parser{};
  parser.start_element = &OnStart;
  parser.end_element = &OnEnd;
  parser.text = &OnText;
  ParseState state;
  GMarkupParseContext* ctx = g_markup_parse_context_new(&parser, static_cast<GMarkupParseFlags>(0), &state, nullptr);
  GError* error = nullptr;
  // end_parse reports a document that stops with elements still open, and is reached only when the
  // first call succeeded.
  bool ok = g_markup_parse_context_parse(ctx, xml.data(), static_cast<gssize>(xml.size()), &error) &&
            g_markup_parse_context_end_parse(ctx, &error);
  g_markup_parse_context_free(ctx);
  if (!ok) {
    std::string msg = error != nullptr ? error->message : "bad XML";
    if (error != nullptr) g_error_free(error);
    return base::Fail("parse list: " + msg);
  }
  if (state.bad_number) return base::Fail("parse list: object size is not a number");
  // ListPaged would otherwise hand on an empty token, which ListIterator takes for the last page,
  // and the remaining objects would be lost without an error.
  if (state.result.IsTruncated && state.result.NextContinuationToken.empty()) {
    return base::Fail("parse list: truncated listing without a continuation token");
  }
  return state.result;
}

}  // namespace talvex::cloud_blob::s3
