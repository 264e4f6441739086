// Server messages: the pull, the handling of one message, and the D-Bus method PullMessage.
#include <charconv>
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "infrastructure/base/json_wire.h"
#include "infrastructure/errno/coded_error.h"
#include "infrastructure/log/log.h"
#include "service/core/api.h"
#include "service/core/calls.h"
#include "service/kvcloud/client/http.h"
#include "service/kvcloud/daemon.h"
#include "service/kvcloud/seqid.h"

namespace talvex::service::kvcloud {
namespace {

namespace errno_ = infrastructure::errno_;
namespace json = infrastructure::base::json;

// The first two are values of content_type and select the branch in AnalyseOne; the third is
// compared with optType inside a user message's content.
constexpr int kUserMessage = 1;
constexpr int kCloudMessage = 2;
constexpr int kPasswordChanged = 1;

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// One server message after Decode. MsgID stays text here and becomes a number only in ParseID;
// Content is null or an object, which the branches of AnalyseOne rely on.
struct ClientMsg {
  std::string Version;
  std::string MsgID;
  int64_t MsgType = 0;
  std::string ToUID;
  std::string FromUID;
  int32_t ContentType = 0;
  json::Json Content;
};

base::Status Decode(const json::Json& v, ClientMsg& m) {
  if (!v.is_object()) return base::Fail("message is not a JSON object");
  json::ObjectReader r(v);
  r.Read("version", m.Version)
      .Read("msgid", m.MsgID)
      .Read("msg_type", m.MsgType)
      .Read("to_uid", m.ToUID)
      .Read("from_uid", m.FromUID)
      .Read("content_type", m.ContentType)
      .Read("content", m.Content);
  // The chained reads report through this one status, so the range and shape checks below run only
  // on fields that were read without error.
  if (auto st = r.Status(); !st) return st;
  // The bounds admit both signed and unsigned 8-bit values: -56 and 200 pass, 256 is refused.
  if (m.ContentType < -128 || m.ContentType > 255) return base::Fail("content_type out of range");
  if (!m.Content.is_null() && !m.Content.is_object()) return base::Fail("content is not a JSON object");
  return {};
}

// "%#v" of a message, as the log shows it.
std::string Describe(const ClientMsg& m) {
  return "kvcloud.ClientMsg{Version:" + json::Quote(m.Version) + ", MsgID:" + json::Quote(m.MsgID) +
         ", MsgType:" + std::to_string(m.MsgType) + ", ToUID:" + json::Quote(m.ToUID) +
         ", FromUID:" + json::Quote(m.FromUID) + ", ContentType:" + std::to_string(m.ContentType) +
         ", Content:" + json::Write(m.Content) + "}";
}

// Accepts a whole decimal number only: "42" gives 42, while "", "42x" and a value beyond 64 bits
// give nullopt, because the parse must succeed and end exactly at the end of the text.
std::optional<int64_t> ParseID(const std::string& text) {
  int64_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return id;
}

// An 8-bit "optType" from a content object.
base::Status ReadOptType(const json::Json& content, int32_t& out) {
  if (auto st = json::ReadField(content, "optType", out); !st) return st;
  if (out < -128 || out > 255) return base::Fail("optType out of range");
  return {};
}

}  // namespace

dbus_conn::Reply<int64_t> Daemon::PullMessage() {
  TLOG_DEBUG("dbus call the interface PullMessage");
  auto token = sess_->Token();
  if (!token) return NewError("PullMessage", token.error());
  if (sess_->Read([](const SessionData& s) { return s.Region; }) != "CN") {
    TLOG_ERROR("地区不是国内，不允许次操作");
    return NewError("PullMessage", base::Error(errno_::ErrRegionNotCN));
  }
  // ErrRecordNotExist means nothing new, so the caller still gets a sync time; any other failure
  // ends the call before MsgSyncTime is posted.
  if (auto st = PullMsg(); !st && !errno_::IsCoded(st.error(), errno_::ErrRecordNotExist)) {
    return NewError("PullMessage", st.error());
  }
  // Taken once, so that the posted event and the reply carry the same second.
  const int64_t now = UnixNow();
  core::PostMsg({core::MsgSyncTime, now});
  return now;
}

base::Status Daemon::PullMsg() {
  // One pull at a time: between reading the last handled id and saving a new one no other pull may
  // handle the same messages.
  std::lock_guard pull(pull_mu_);
  auto token = sess_->Token();
  if (!token) return base::Fail(token.error());
  // One snapshot serves the whole pull: the id is read, and the ids of refused messages are saved,
  // under the same OpenID even if the session changes meanwhile.
  const SessionData sess = sess_->Snapshot();
  auto last = SeqID(sess.OpenID);
  if (!last) return base::Fail(last.error());

  client::StringMap headers{{"token", *token}, {"X-Machine-ID", sess.MachineID}};
  nlohmann::json query = {{"seqid", std::to_string(*last)}};
  auto data = client::HTTPCall("GET", core::KVCloudServerAPI() + "/msg/client", &headers, &query, nullptr);
  if (!data) {
    if (!errno_::IsCoded(data.error(), errno_::ErrRecordNotExist)) {
      TLOG_ERROR("client get message error:[{}]", data.error().Text());
    }
    return base::Fail(data.error());
  }
  auto parsed = json::Parse(*data);
  base::Status decoded = {};
  if (!parsed) {
    decoded = base::Fail(parsed.error());
  } else if (!parsed->is_array()) {
    decoded = base::Fail(base::Error("the messages are not a JSON array"));
  }
  if (!decoded) {
    TLOG_ERROR("client message unmarshal error:[{}]", decoded.error().Text());
    return decoded;
  }

  for (const auto& msg : *parsed) {
    bool bad = false;
    std::optional<int64_t> id;
    auto st = AnalyseOne(msg, &bad, &id);
    // AnalyseOne has saved the id itself on the paths that finish handling a message, so nothing
    // is left to do here.
    if (st) continue;
    // An error without the bad flag comes from reading or saving the handled id. Going on would
    // act on messages without recording them, so the batch stops; ids saved so far stay.
    if (!bad) return st;
    // A message that cannot be handled is passed over: it must not hold up the ones behind it.
    TLOG_WARN("skip the message that cannot be handled:[{}]", st.error().Text());
    if (!id) continue;
    // Read again because earlier messages of this batch may have advanced it. With 7 saved, a
    // refused message 9 moves it to 9, while a refused 5 leaves it at 7, so the saved id never
    // goes back.
    auto saved = SeqID(sess.OpenID);
    if (!saved) return base::Fail(saved.error());
    if (*id > *saved) {
      if (auto save = SeqIDSave(sess.OpenID, *id); !save) {
        TLOG_ERROR("msg seqid save error:{}", save.error().Text());
        return save;
      }
    }
  }
  return {};
}

// Drops the flag and the id: the caller sees only the status, and a refused message's id is not
// saved on this path.
base::Status Daemon::analyseMsg(const nlohmann::json& msg) {
  bool bad = false;
  std::optional<int64_t> id;
  return AnalyseOne(msg, &bad, &id);
}

// Checks, acts, then saves the id. A failure through refuse concerns the message itself and lets
// PullMsg pass over it; a plain Fail leaves the flag unset and ends the pull.
base::Status Daemon::AnalyseOne(const nlohmann::json& raw, bool* bad, std::optional<int64_t>* id) {
  auto refuse = [&](const base::Error& err) -> base::Status {
    *bad = true;
    return base::Fail(err);
  };
  ClientMsg m;
  if (auto st = Decode(raw, m); !st) {
    // Its id may still be readable, so that it can be passed over for good.
    if (raw.is_object()) {
      std::string text;
      if (json::ReadField(raw, "msgid", text)) *id = ParseID(text);
    }
    TLOG_ERROR("client message unmarshal error:[{}]", st.error().Text());
    return refuse(st.error());
  }
  TLOG_DEBUG("client get the message:[{}]", Describe(m));
  const SessionData sess = sess_->Snapshot();
  *id = ParseID(m.MsgID);
  // The id was parsed just before this check, so PullMsg can pass over a message for another
  // account by its id too.
  if (m.ToUID != sess.OpenID) {
    TLOG_ERROR("get the invalid message, to_uid");
    return refuse(errno_::ErrRecordNotExist);
  }
  if (!*id) {
    TLOG_ERROR("get the invalid message, msg_id");
    return refuse(errno_::ErrRecordNotExist);
  }
  auto last = SeqID(sess.OpenID);
  if (!last) return base::Fail(last.error());
  // Already handled, so it succeeds without acting: with 12 saved, messages 11 and 12 are dropped
  // and 13 goes on. This keeps a repeated message from signing the user out again.
  if (*last >= **id) return {};

  if (m.ContentType == kUserMessage) {
    std::string meridid;
    int32_t opt = 0;
    // Null content is no error: opt stays 0, the condition below fails, and the message is simply
    // recorded as handled.
    base::Status st = m.Content.is_null() ? base::Status{} : ReadOptType(m.Content, opt);
    if (st && !m.Content.is_null()) st = json::ReadField(m.Content, "meridid", meridid);
    if (!st) {
      TLOG_ERROR("convert user'msg content error:[{}]", st.error().Text());
      return refuse(st.error());
    }
    if (meridid == sess.MeridID && opt == kPasswordChanged) {
      // Without a valid token no sign-out is posted here, yet the message still counts as handled.
      if (auto token = sess_->Token(); token) {
        TLOG_DEBUG("send MsgSessionClear===");
        // Only queues the sign-out, with the token it applies to; a failed notification afterwards
        // is logged and does not undo it.
        core::PostMsg({core::MsgSessionClear, *token});
        if (auto shown = core::DoNotifyUserMsg(); !shown) {
          TLOG_ERROR("core2.DoNotifyUserMsg fail err={}", shown.error().Text());
        }
      }
    }
  } else if (m.ContentType == kCloudMessage) {
    if (sess.Region != "CN") {
      TLOG_ERROR("地区不是国内，不允许次操作");
      return {};
    }
    int32_t opt = 0;
    std::string appid, file_name, file_sign, device;
    base::Status st = {};
    if (!m.Content.is_null()) {
      json::ObjectReader r(m.Content);
      r.Read("appid", appid).Read("fileName", file_name).Read("fileSign", file_sign).Read("deviceid", device);
      st = r.Status();
      // Read apart from the other fields because ReadOptType adds the 8-bit range check.
      if (st) st = ReadOptType(m.Content, opt);
    }
    if (!st) {
      TLOG_ERROR("convert cloud msg content error:[{}]", st.error().Text());
      return refuse(st.error());
    }
    // A change reported by this very machine needs no sync time and no callback, but its id is
    // still saved below.
    if (device == sess.MachineID) {
      TLOG_DEBUG("cloud msg ignore for the same machine");
    } else {
      core::PostMsg({core::MsgSyncTime, UnixNow()});
      CallbackInfo cb;
      if (auto found = ProcessWhiteList().GetAppidCallBackInfo(appid); found) {
        cb = *found;
      } else {
        TLOG_ERROR("get app call back info error:[{}]", found.error().Text());
      }
      // The ordered type keeps the keys in insertion order, where plain nlohmann::json would sort
      // them. With optType 2, fileName "a.txt" and an empty fileSign, the object holds msgType 2
      // and fileName only.
      nlohmann::ordered_json app;
      app["msgType"] = opt;
      if (!file_name.empty()) app["fileName"] = file_name;
      if (!file_sign.empty()) app["fileSign"] = file_sign;
      const std::string text = json::Write(app);
      const std::vector<uint8_t> bytes(text.begin(), text.end());
      // A failed delivery is only logged; the id is saved all the same, so the message is not
      // delivered again.
      if (auto sent = core::DistributeMsg(cb.Name, cb.Path, cb.Method, {dbus_conn::MakeBytes(bytes)}); !sent) {
        TLOG_ERROR("core2.DistributeMsg error:[{}]", sent.error().Text());
      }
    }
  }

  // Reached by other content types too, which are recorded without any action. ToUID equals the
  // session's OpenID by the check above, so this is the same record SeqID read. Saving comes last:
  // if the process ends before it, the message is handled again, not lost.
  if (auto save = SeqIDSave(m.ToUID, **id); !save) {
    TLOG_ERROR("msg seqid save error:{}", save.error().Text());
    return save;
  }
  return {};
}

}  // namespace talvex::service::kvcloud
