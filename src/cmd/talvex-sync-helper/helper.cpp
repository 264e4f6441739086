/*
 * Builds the bus object and answers its calls. newHelper gathers the connection, the hardware
 * record and the starting developer-mode state; setupDBus then exports the object and takes the
 * name. An incoming call is looked up by member name in the table that Methods() yields. Developer
 * mode and privacy consents go through the developermode library, the identity and binding calls
 * through BindRequests. The hardware record and the last known mode are shared between calls under
 * one mutex.
 */
#include "cmd/talvex-sync-helper/helper.h"

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>

#include "infrastructure/developermode/errcode.h"
#include "infrastructure/developermode/privacy.h"
#include "infrastructure/developermode/state.h"
#include "infrastructure/errno/coded_error.h"
#include "infrastructure/log/log.h"

namespace talvex::cmd::talvex_sync_helper {
namespace {

namespace dm = infrastructure::developermode;
namespace errno_ = infrastructure::errno_;

// With this flag the bus answers at once when the name is taken, instead of queuing this
// connection behind the owner.
constexpr uint32_t kNameFlagDoNotQueue = 4;
constexpr uint32_t kNameReplyPrimaryOwner = 1;

constexpr char kPolkitName[] = "org.freedesktop.PolicyKit1";
constexpr char kPolkitPath[] = "/org/freedesktop/PolicyKit1/Authority";
constexpr char kPolkitInterface[] = "org.freedesktop.PolicyKit1.Authority";
// Lets polkit ask the user; without it, an action that needs a password comes back unauthorized
// with only the challenge flag set.
constexpr uint32_t kPolkitAllowUserInteraction = 1;

// The named error form: interface "." method, the error's text.
dc::DBusError Named(std::string_view method, std::string text) {
  // For example, method "ConfirmPrivacy" gives the error name
  // "com.talvex.sync.Helper.ConfirmPrivacy".
  return dc::DBusError{std::string(kDBusInterface) + "." + std::string(method), std::move(text)};
}

// Serves the identity and binding methods; the privacy and developer-mode methods answer with
// Named instead.
dc::DBusError Coded(const base::Error& err) { return dc::CodedError(err); }

// The answer of polkit's CheckAuthorization.
struct AuthResult {
  bool authorized = false;
  bool challenge = false;
  std::map<std::string, std::string> details;
  std::string text;  // as received, for the log
};

base::Result<AuthResult> checkAuthByPolkit(std::string_view action_id, std::string_view sys_bus_name) {
  // The process-wide shared system-bus connection.
  auto bus = dc::SystemBus();
  if (!bus) {
    TLOG_ERROR("dbus.SystemBus fail err={}", bus.error().Text());
    return tl::unexpected(bus.error());
  }
  // A polkit subject is a kind plus a dictionary of details. The kind "system-bus-name" makes
  // polkit find the calling process from its bus name, so no process id has to be passed.
  dc::Variant subject = dc::Variant::Tuple(
      {dc::MakeString("system-bus-name"), dc::MakeVariantMap({{"name", dc::MakeString(sys_bus_name)}})});
  // The authority may show a dialog: the call waits as long as it takes.
  auto reply = (*bus)->Call(kPolkitName, kPolkitPath, kPolkitInterface, "CheckAuthorization",
                            {subject, dc::MakeString(action_id), dc::Variant::Array("{ss}", {}),
                             dc::MakeUint32(kPolkitAllowUserInteraction), dc::MakeString("")},
                            std::chrono::milliseconds(INT_MAX));
  if (!reply) {
    TLOG_ERROR("call check auth failed, err: {}", reply.error().Text());
    return tl::unexpected(reply.error());
  }
  // The shape is checked before any Child() access below, which relies on exactly three members:
  // authorized, challenge and the details.
  if (reply->size() != 1 || !dc::IsType(reply->front(), "(bba{ss})")) {
    auto err = base::Error("unexpected reply of CheckAuthorization");
    TLOG_ERROR("call check auth failed, err: {}", err.Text());
    return tl::unexpected(err);
  }
  const dc::Variant& result = reply->front();
  AuthResult out;
  // A flag that cannot be read counts as false, so a doubtful answer never grants the action.
  out.authorized = dc::ReadBool(result.Child(0)).value_or(false);
  out.challenge = dc::ReadBool(result.Child(1)).value_or(false);
  for (const auto& entry : result.Child(2).Children()) {
    auto key = dc::ReadString(entry.Child(0));
    auto value = dc::ReadString(entry.Child(1));
    // An entry that is not a pair of strings is skipped, and for a repeated key emplace keeps the
    // first value.
    if (key && value) out.details.emplace(*key, *value);
  }
  out.text = result.Print();
  TLOG_DEBUG("call check auth success, ret: {}", out.text);
  return out;
}

// A missing key is an error, which keeps it apart from a key that is present with an empty value;
// checkAuth tells the two apart in its log line.
base::Result<std::string> getDetailsKey(const std::map<std::string, std::string>& details, const std::string& key) {
  auto it = details.find(key);
  if (it == details.end()) return base::Fail("key dont exist in details");
  return it->second;
}

// The Properties interface of the object as the introspection document lists it.
dc::InterfaceDecl IntrospectableDecl() { return dc::InterfaceDecl{kIntrospectableInterface, {{"Introspect", {}, {{"", "s"}}}}, {}, {}}; }

}  // namespace

// ---- checkAuth ----

base::Status checkAuth(std::string_view action_id, std::string_view sys_bus_name) {
  auto result = checkAuthByPolkit(action_id, sys_bus_name);
  if (!result) {
    TLOG_ERROR("checkAuthByPolkit fail err={},sysBusName={}", result.error().Text(), sys_bus_name);
    return tl::unexpected(result.error());
  }
  if (result->authorized) return {};
  // Only a non-empty value means that the user dismissed the dialog. A missing key or an empty
  // value is an ordinary refusal and falls through to the log and the fixed text.
  auto dismissed = getDetailsKey(result->details, "polkit.dismissed");
  if (dismissed && !dismissed->empty()) return base::Fail("");  // the user closed the dialog
  TLOG_ERROR("getDetailsKey fail err={},sysBusName={},inf={}", dismissed ? "<nil>" : dismissed.error().Text(),
             sys_bus_name, dismissed ? *dismissed : "<nil>");
  return base::Fail("Policykit authentication failed");
}

// ---- bus forms ----

dc::Variant HardwareVariant(const hw::Hardware& h) {
  std::vector<dc::Variant> dmi;
  // The order of kDMIMembers becomes the order of the strings in the inner structure, so changing
  // that table changes the reply that clients decode.
  for (const auto& member : talvex::hardware::dmi::kDMIMembers) dmi.push_back(dc::MakeString(h.Dmi.*(member.field)));
  return dc::Variant::Tuple({dc::MakeString(h.ID), dc::MakeString(h.Hostname), dc::MakeString(h.Username),
                             dc::MakeString(h.OS), dc::MakeString(h.CPU), dc::MakeBool(h.Laptop),
                             dc::MakeInt64(h.Memory), dc::MakeInt64(h.DiskTotal), dc::MakeString(h.NetworkCardList),
                             dc::MakeString(h.DiskList), dc::Variant::Tuple(dmi)});
}

std::string IntrospectionDocument(const std::vector<dc::MethodSpec>& methods,
                                  const std::vector<dc::PropertyDecl>& properties) {
  // Methods are appended in the order of the table passed in, so the document is in name order
  // only as long as Methods() lists them that way.
  dc::InterfaceDecl helper{kDBusInterface, {}, {}, properties};
  for (const auto& m : methods) {
    dc::MethodDecl decl{m.decl.name, {}, {}};
    for (const auto& a : m.decl.in) decl.in.push_back({"", a.signature});
    for (const auto& a : m.decl.out) decl.out.push_back({"", a.signature});
    helper.methods.push_back(std::move(decl));
  }
  return "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
         "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
         "<node name=\"" +
         std::string(kDBusName) + "\">\n" + dc::InterfaceXml(helper) + dc::InterfaceXml(utils::PropertiesInterface()) +
         dc::InterfaceXml(IntrospectableDecl()) + "</node>\n";
}

// ---- Helper ----

Helper::Helper(dc::Conn conn, hw::Hardware hardware, bool developer_mode, std::shared_ptr<BindRequests> bind)
    : conn_(std::move(conn)),
      id_(hardware.ID),
      bind_(bind ? std::move(bind) : AccountServerBindRequests()),
      hw_(std::move(hardware)),
      developer_mode_(developer_mode) {}

// The registered handlers hold a bare this. The registrations therefore go first, then the served
// properties, while the mutex, the connection and the other members are still alive.
Helper::~Helper() {
  registrations_.clear();
  props_.reset();
}

// Returns the stored value without recomputing it; the refresh happens in getPropertyTrigger
// before a Get reads it.
bool Helper::DeveloperMode() const {
  std::lock_guard lock(mu_);
  return developer_mode_;
}

std::vector<utils::PropertyField> Helper::PropertyFields() {
  return {utils::Field<bool>("DeveloperMode", "const", [this] { return DeveloperMode(); })};
}

// The handlers are bound to this object, so the table must not outlive it. Each entry also carries
// its dispatch kind, which setupDBus passes to the connection. Keep new entries in name order,
// since the introspection document follows it.
std::vector<dc::MethodSpec> Helper::Methods() {
  // GetHardware is declared raw: its reply is the record's bus structure.
  return {
      dc::Method("ConfirmPrivacy", this, &Helper::ConfirmPrivacy),
      // Waits for the user to answer the authentication dialog.
      dc::Method("EnableDeveloperMode", this, &Helper::EnableDeveloperMode).Dispatched(dc::Dispatch::Interactive),
      dc::RawMethod("GetHardware", {}, {std::string(hw::kHardwareSignature)},
                    [this](const dc::MethodCall&) -> dc::MethodReply {
                      return std::vector<dc::Variant>{HardwareVariant(GetHardware())};
                    }),
      dc::Method("HasConfirmPrivacy", this, &Helper::HasConfirmPrivacy),
      dc::Method("IsDeveloperMode", this, &Helper::IsDeveloperMode),
      dc::Method("LocalBindCheck", this, &Helper::LocalBindCheck),
      dc::Method("QVSID", this, &Helper::QVSID),
      dc::Method("SendResetCaptcha", this, &Helper::SendResetCaptcha),
      dc::Method("VerifyResetCaptcha", this, &Helper::VerifyResetCaptcha),
  };
}

void Helper::emitDeveloperMode(bool value) {
  // Compare, store and send under one lock, so concurrent changes are announced in order and a
  // value is announced once.
  std::lock_guard lock(mu_);
  // The field is read directly because DeveloperMode() would lock mu_ a second time, and
  // std::mutex is not recursive. With false stored, two calls with true send one signal: the
  // second finds the value equal and returns.
  if (developer_mode_ == value) return;
  developer_mode_ = value;
  // The arguments are the interface, the changed values and the names of invalidated properties.
  // The last list is empty because the new value itself is sent.
  auto sent = conn_->EmitSignal(kDBusPath, utils::kPropertiesInterface, "PropertiesChanged",
                                {dc::MakeString(kDBusInterface), dc::MakeVariantMap({{"DeveloperMode", dc::MakeBool(value)}}),
                                 dc::MakeStrings({})});
  // A failed send is only logged. The new value stays stored, so a later call with the same value
  // does not send it again.
  if (!sent) TLOG_ERROR("emit fail err={}", sent.error().Text());
}

// The name is only logged: whichever property is asked for, the mode is recomputed from the
// hardware ID. It returns success in every case, and a Get that finds a changed state also causes
// the signal.
base::Status Helper::getPropertyTrigger(const std::string& name) {
  TLOG_DEBUG("reached developer mode get property trigger: {}", name);
  emitDeveloperMode(dm::NewDeveloperModeInfo(id_).IsEnabled());
  return {};
}

// The fresh values are fetched before the lock is taken, so a slow query does not hold up other
// users of mu_. Only OS and host name are replaced; the rest stays as computed at start. The
// returned copy is made while the lock is still held.
hw::Hardware Helper::GetHardware() {
  auto fresh = hw::GetOsAndHostname();
  std::lock_guard lock(mu_);
  hw_.OS = std::move(fresh.OS);
  hw_.Hostname = std::move(fresh.Hostname);
  return hw_;
}

// Asks the library on each call and leaves the stored property value alone, so it sends no signal.
dc::Reply<bool> Helper::IsDeveloperMode() { return dm::NewDeveloperModeInfo(id_).IsEnabled(); }

// A consent not yet given is an ordinary false reply; only a failed lookup becomes a bus error.
dc::Reply<bool> Helper::HasConfirmPrivacy(std::string key) {
  auto has = dm::HasConfirmPrivacy(key);
  if (!has) return Named("HasConfirmPrivacy", has.error().Text());
  return *has;
}

dc::Reply<> Helper::ConfirmPrivacy(std::string key) {
  auto done = dm::ConfirmPrivacy(key);
  if (!done) return Named("ConfirmPrivacy", done.error().Text());
  return {};
}

// The steps run from cheap to costly: an enabled machine succeeds at once, an empty grant is
// refused before any dialog appears, and only then is the user asked. The grant is verified
// against this machine's hardware ID.
dc::Reply<> Helper::EnableDeveloperMode(dc::Sender caller, std::vector<uint8_t> grant) {
  if (dm::NewDeveloperModeInfo(id_).IsEnabled()) return {};
  if (grant.empty()) return Named("EnableDeveloperMode", dm::ErrInvalidArguments.String());
  // The name comes from the message's sender and not from an argument, so the caller cannot name
  // another process as the one to authorize.
  auto allowed = checkAuth(kUserAdminAction, caller.name);
  if (!allowed) {
    TLOG_ERROR("utils.UserAdminCheck fail err={}", allowed.error().Text());
    // The caller gets the same error for a dismissed dialog, a refusal and a failed polkit call;
    // the log keeps the cause.
    return Named("EnableDeveloperMode", dm::ErrNoPermission.String());
  }
  // One copy serves both the check and the save, so the bytes stored are exactly the bytes
  // verified.
  std::string bytes(grant.begin(), grant.end());
  auto verified = dm::VerifySignature(bytes, id_);
  if (!verified) {
    TLOG_ERROR("developermode.VerifySignature fail err={},_helper.hw.ID={}", verified.error().Text(), id_);
    return Named("EnableDeveloperMode", dm::ErrVerifySignature.String());
  }
  dm::SaveSignatureConf(bytes);
  dm::SaveEnabledConf();
  emitDeveloperMode(true);
  return {};
}

dc::Reply<std::string> Helper::QVSID() {
  auto id = bind_->LoadQVSId();
  if (!id) return Coded(id.error());
  return *id;
}

// Works in two requests: the binding is asked for only once the server knows the identity. A
// failed check returns its own error, while a completed check that answers false returns ErrQVSID.
dc::Reply<std::string> Helper::LocalBindCheck(std::string qvsid, std::string uuid) {
  if (qvsid.empty() || uuid.empty()) return Coded(errno_::ErrParamInvalid);
  auto known = bind_->DoCheckQVSID(qvsid);
  if (!known) return Coded(known.error());
  if (!*known) return Coded(errno_::ErrQVSID);
  auto ubid = bind_->DoCheckBind(qvsid, uuid);
  if (!ubid) return Coded(ubid.error());
  TLOG_INFO("call method ..................");
  return *ubid;
}

// Empty arguments are refused before any request goes out.
dc::Reply<int32_t> Helper::SendResetCaptcha(std::string ubid, std::string account) {
  if (ubid.empty() || account.empty()) return Coded(errno_::ErrParamInvalid);
  auto cd = bind_->DoSendResetCaptcha(ubid, account);
  if (!cd) return Coded(cd.error());
  return *cd;
}

// A false result travels as an ordinary reply; only empty arguments or a failed request become
// errors.
dc::Reply<bool> Helper::VerifyResetCaptcha(std::string ubid, std::string account, std::string code) {
  if (ubid.empty() || account.empty() || code.empty()) return Coded(errno_::ErrParamInvalid);
  auto ok = bind_->DoVerifyResetCaptcha(ubid, account, code);
  if (!ok) return Coded(ok.error());
  return *ok;
}

// The name is requested last, so a client that waits for it to appear finds methods, properties
// and introspection already in place. After an early error return, the registrations made so far
// stay in registrations_ until the object is destroyed.
base::Status Helper::setupDBus() {
  // 1. The methods.
  auto methods = Methods();
  dc::InterfaceDecl decl{kDBusInterface, {}, {}, {}};
  std::map<std::string, dc::MethodHandler, std::less<>> handlers;
  // The transparent std::less<> lets find() take a string_view without building a string first.
  std::map<std::string, dc::Dispatch, std::less<>> dispatch;
  // Entries are copied, not moved, because step 4 builds the introspection document from the same
  // table.
  for (auto& m : methods) {
    decl.methods.push_back(m.decl);
    handlers[m.decl.name] = m.handler;
    dispatch[m.decl.name] = m.dispatch;
  }
  auto reg = conn_->Register(
      kDBusPath, decl,
      [handlers = std::move(handlers)](const dc::MethodCall& call) -> dc::MethodReply {
        auto it = handlers.find(call.member);
        if (it == handlers.end()) {
          return tl::unexpected(dc::DBusError{"org.freedesktop.DBus.Error.UnknownMethod", "No such method"});
        }
        return it->second(call);
      },
      [dispatch = std::move(dispatch)](std::string_view member) {
        auto it = dispatch.find(member);
        // A member missing from the table gets Worker, and the handler above then answers it with
        // UnknownMethod.
        return it == dispatch.end() ? dc::Dispatch::Worker : it->second;
      });
  if (!reg) {
    TLOG_ERROR("Failed to export dbus object:{}", reg.error().Text());
    return tl::unexpected(reg.error());
  }
  // The registration object must be kept: destroying it takes the interface off the bus again.
  registrations_.push_back(std::move(*reg));

  // 2. The property set of the record (it describes the properties in the document).
  auto prop = utils::NewProperty(*this);
  if (!prop) {
    TLOG_ERROR("Failed to export dbus object props :{}", prop.error().Text());
    return tl::unexpected(prop.error());
  }
  // Kept because step 4 takes the property descriptions for the document from it.
  prop_ = *prop;

  // 3. The served properties, refreshed on every Get.
  props_ = std::make_unique<utils::multiProp>();
  auto served = props_->Add(kDBusInterface, *this);
  if (!served) {
    TLOG_ERROR("Failed to export dbus object props :{}", served.error().Text());
    return tl::unexpected(served.error());
  }
  (*served)->SetGetTrigger([this](const std::string& name) { return getPropertyTrigger(name); });

  // 4. The introspection document.
  std::string xml = IntrospectionDocument(methods, prop_->Introspection());
  // The document is built once and captured by value. Answering only returns that ready string,
  // which suits Inline dispatch.
  reg = conn_->Register(
      kDBusPath, IntrospectableDecl(),
      [xml](const dc::MethodCall&) -> dc::MethodReply { return std::vector<dc::Variant>{dc::MakeString(xml)}; },
      dc::Dispatch::Inline);
  if (!reg) {
    TLOG_ERROR("Failed to introspecte:{}", reg.error().Text());
    return tl::unexpected(reg.error());
  }
  registrations_.push_back(std::move(*reg));

  // 5. The Properties interface.
  auto exported = props_->Export(conn_, kDBusPath);
  // Unlike the other steps, a failure here ends the process. _Exit runs no destructors or exit
  // handlers and need not flush streams, so stderr and the log are flushed by hand first.
  if (!exported) {
    char stamp[32] = "";
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
    std::fprintf(stderr, "%s export service props to dbus fail:%s\n", stamp, exported.error().Text().c_str());
    std::fflush(stderr);
    (void)infrastructure::log::Flush();
    std::_Exit(1);
  }

  // 6. The name.
  auto reply = conn_->RequestName(kDBusName, kNameFlagDoNotQueue);
  if (!reply) {
    TLOG_ERROR("Failed to request dbus name:{}", reply.error().Text());
    return tl::unexpected(reply.error());
  }
  // Only primary ownership counts. The bus answers 3 when another connection owns the name and 4
  // when this one already does, and both fail here.
  if (*reply != kNameReplyPrimaryOwner) return base::Fail(fmt::format("name {} already obtain", kDBusName));
  return {};
}

// The returned helper is not on the bus yet; setupDBus has to be called on it. A failure to open
// the bus or to read the hardware is passed on unchanged.
base::Result<std::unique_ptr<Helper>> newHelper(std::shared_ptr<BindRequests> bind) {
  auto conn = dc::SystemBus();
  if (!conn) return tl::unexpected(conn.error());
  auto hardware = hw::GetHardware();
  if (!hardware) return tl::unexpected(hardware.error());
  // Must come before the next line, which moves the hardware record, and its ID with it, into the
  // helper.
  bool enabled = dm::NewDeveloperModeInfo(hardware->ID).IsEnabled();
  return std::make_unique<Helper>(*conn, std::move(*hardware), enabled, std::move(bind));
}

}  // namespace talvex::cmd::talvex_sync_helper
