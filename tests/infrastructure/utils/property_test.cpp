/*
 * Checks how annotated record fields become D-Bus properties, from parsing the annotations to
 * serving them over a bus. The first tests call a property set or a multiProp directly; the bus
 * tests then send the same requests from a second connection, so that values, error names and the
 * signal cross the wire. Writes are validated before the record changes, and a record that is also
 * a Changer receives them instead of having its fields stored. Property sets work on the record's
 * own fields, so each test creates the record first and keeps it alive longer than the set.
 */
#include "infrastructure/utils/property.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/bus.h"

namespace talvex::infrastructure::utils {
namespace {

using namespace std::chrono_literals;

// A record with one field of each kind the tests need.
struct Record : PropertyRecord {
  // The initial values matter: tests compare against them to show that a refused write stored
  // nothing.
  std::string Theme = "light";
  int64_t Size = 1;
  bool Locked = true;
  std::string Fixed = "fixed";
  std::string Ignored = "x";
  std::string hidden = "h";

  // Four of the six fields are exported. Ignored drops out because of its "-" annotation and
  // hidden because of its lower-case name, although it is marked writeable. Fixed combines
  // writeable with const to show which of the two decides on a write.
  std::vector<PropertyField> PropertyFields() override {
    return {Field("Theme", "writeable,emit", Theme),      Field("Size", "writeable,invalidates", Size),
            Field("Locked", "const", Locked),             Field("Fixed", "writeable,const", Fixed),
            Field("Ignored", "-", Ignored),               Field("hidden", "writeable", hidden)};
  }
};

// A record that takes its writes itself.
struct ChangingRecord : PropertyRecord, Changer {
  std::string Theme = "light";
  std::vector<std::string> seen_names;
  dc::VariantMap seen_values;
  // What Change returns: empty accepts the write, an error refuses it and is passed on to the
  // caller.
  std::optional<dc::DBusError> answer;

  std::vector<PropertyField> PropertyFields() override { return {Field("Theme", "writeable", Theme)}; }
  // Only notes its arguments and leaves Theme alone, so a test can tell a write handed to the
  // changer from one stored by the property set.
  std::optional<dc::DBusError> Change(const std::vector<std::string>& names, const dc::VariantMap& values) override {
    seen_names = names;
    seen_values = values;
    return answer;
  }
};

// Success gives an empty string, so comparing with an expected error name also fails when the call
// wrongly succeeded.
std::string ErrorName(const DBusStatus& s) { return s ? "" : s.error().name; }
template <class T>
std::string ErrorName(const DBusResult<T>& r) {
  return r ? "" : r.error().name;
}

// Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
std::shared_ptr<property> MustBuild(PropertyRecord& record) {
  auto prop = NewProperty(record);
  EXPECT_TRUE(prop.has_value()) << (prop ? "" : prop.error().Text());
  return prop ? *prop : nullptr;
}

// The annotation is a comma-separated list whose elements must match exactly; unknown elements are
// ignored. For example "name:enabled,emit" renames the property to "enabled" and sets its emit
// type to True, but leaves it read-only because "writeable" is missing.
TEST(ParsePropertyTag, Elements) {
  struct Case {
    const char* field;
    const char* annotation;
    // Empty when the field is not exported; otherwise the property name, whether it is writeable,
    // and the emit type.
    std::optional<PropertyTag> tag;
  } cases[] = {
      {"Name", "", std::nullopt},
      {"Name", "-", std::nullopt},
      {"name", "writeable", std::nullopt},  // not exported: lower-case field
      {"_Name", "const", std::nullopt},
      {"Name", "const", PropertyTag{"Name", false, EmitType::Const}},
      {"Name", "emitconst", PropertyTag{"Name", false, EmitType::Const}},
      {"Name", "writeable,emit", PropertyTag{"Name", true, EmitType::True}},
      {"Name", "emittrue", PropertyTag{"Name", false, EmitType::True}},
      {"Name", "invalidates", PropertyTag{"Name", false, EmitType::Invalidates}},
      {"Name", "emitinvalidates", PropertyTag{"Name", false, EmitType::Invalidates}},
      {"Name", "name:enabled,emit", PropertyTag{"enabled", false, EmitType::True}},
      {"Name", "emit,const", PropertyTag{"Name", false, EmitType::True}},  // the first emit element decides
      {"Name", "writeable", PropertyTag{"Name", true, EmitType::False}},
      {"Name", "writable", PropertyTag{"Name", false, EmitType::False}},  // only the spelling with "ea"
      {"Name", "emit ,writeable", PropertyTag{"Name", true, EmitType::False}},  // no blanks allowed
      {"Name", "name:", PropertyTag{"", false, EmitType::False}},
      {"Name", "name:a:b,const", PropertyTag{"a:b", false, EmitType::Const}},
      {"Name", "unknown", PropertyTag{"Name", false, EmitType::False}},
  };
  for (const auto& c : cases) {
    // Compares the optional as a whole, so a field that should be left out and one with wrong
    // settings both show up here.
    EXPECT_EQ(ParsePropertyTag(c.field, c.annotation), c.tag) << c.field << " " << c.annotation;
  }
}

// Each field is left out for a different reason: a lower-case name, an empty annotation and "-". A
// record without any exported field cannot form a property set.
TEST(NewProperty, NothingExportedIsAnError) {
  struct Nothing : PropertyRecord {
    std::string lower, Plain, Dashed;
    std::vector<PropertyField> PropertyFields() override {
      return {Field("lower", "writeable", lower), Field("Plain", "", Plain), Field("Dashed", "-", Dashed)};
    }
  } nothing;
  auto prop = NewProperty(nothing);
  ASSERT_FALSE(prop.has_value());
  EXPECT_EQ(prop.error().Text(), "result is empty");
}

// Both fields claim the name x. The string "a" comes first and the integer 2 second, so reading x
// as an int64 giving 2 shows that the later field won, and the size of 1 shows that no trace of
// the first remains.
TEST(NewProperty, LaterFieldOfTheSameNameReplacesTheEarlier) {
  struct Twice : PropertyRecord {
    std::string A = "a";
    int64_t B = 2;
    std::vector<PropertyField> PropertyFields() override {
      return {Field("A", "name:x", A), Field("B", "name:x,writeable", B)};
    }
  } twice;
  auto prop = MustBuild(twice);
  auto x = prop->Get("", "x");
  ASSERT_TRUE(x.has_value());
  EXPECT_EQ(x->Get<int64_t>(), 2);
  EXPECT_EQ(prop->GetAll("")->size(), 1u);
}

// A Get goes through three steps in order: look up the name, run the trigger, read the field. The
// trigger can therefore refresh the value just before it is returned, and is not run for names
// that do not exist.
TEST(PropertySet, GetRunsTheTriggerAfterTheNameCheck) {
  Record record;
  auto prop = MustBuild(record);
  std::vector<std::string> triggered;
  prop->SetGetTrigger([&](const std::string& name) -> base::Status {
    triggered.push_back(name);
    record.Theme = "dark";  // the read that follows sees what the trigger did
    return base::Fail("trigger failed");  // logged; the read goes on
  });
  auto unknown = prop->Get("any", "Nope");
  EXPECT_EQ(ErrorName(unknown), kErrPropertyNotFound);
  EXPECT_TRUE(triggered.empty());
  // A field that is not exported gives the same error as one that does not exist.
  auto hidden = prop->Get("any", "hidden");
  EXPECT_EQ(ErrorName(hidden), kErrPropertyNotFound);
  EXPECT_EQ(ErrorName(prop->Get("any", "Ignored")), kErrPropertyNotFound);

  auto theme = prop->Get("any", "Theme");
  ASSERT_TRUE(theme.has_value());
  EXPECT_EQ(theme->Get<std::string>(), "dark");
  EXPECT_EQ(triggered, std::vector<std::string>{"Theme"});

  // Differs from the "dark" the trigger would store, so reading "blue" back proves that GetAll
  // left the trigger out.
  record.Theme = "blue";
  auto all = prop->GetAll("any");
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(triggered.size(), 1u);  // GetAll never runs the trigger
  EXPECT_EQ(all->at("Theme").Get<std::string>(), "blue");
  EXPECT_EQ(all->at("Size").Get<int64_t>(), 1);
  EXPECT_EQ(all->at("Locked").Get<bool>(), true);
  // Theme, Size, Locked and Fixed; the two fields that are not exported are missing here too.
  EXPECT_EQ(all->size(), 4u);
}

// Each refused write has its own error name, and the fields are compared afterwards because an
// error alone would not show that nothing was stored.
TEST(PropertySet, SetChecksNameWritabilityAndType) {
  Record record;
  auto prop = MustBuild(record);
  EXPECT_EQ(ErrorName(prop->Set("", "Nope", dc::MakeString("x"))), kErrPropertyNotFound);
  EXPECT_EQ(ErrorName(prop->Set("", "Locked", dc::MakeBool(false))), kErrReadOnly);
  EXPECT_EQ(ErrorName(prop->Set("", "Fixed", dc::MakeString("changed"))), kErrReadOnly);  // const wins
  // The name is known and writeable, so only the type is left to object to: an int32 does not
  // convert to the string field.
  EXPECT_EQ(ErrorName(prop->Set("", "Theme", dc::MakeInt32(3))), kErrInvalidArg);
  EXPECT_TRUE(record.Locked);
  EXPECT_EQ(record.Fixed, "fixed");
  EXPECT_EQ(record.Theme, "light");
  EXPECT_TRUE(prop->Set("", "Theme", dc::MakeString("dark")).has_value());
  EXPECT_EQ(record.Theme, "dark");
}

// A batch is all or nothing. Names and access are checked first, then every value is converted,
// and only then are fields stored, so a failure at any entry leaves the earlier ones unchanged
// too.
TEST(PropertySet, SetBatchChecksEveryNameBeforeChangingAnything) {
  Record record;
  auto prop = MustBuild(record);
  // No names: the map's keys; one of them read-only.
  auto mixed = prop->SetBatch("", {}, {{"Theme", dc::MakeString("dark")}, {"Locked", dc::MakeBool(false)}});
  EXPECT_EQ(ErrorName(mixed), kErrReadOnly);
  // Theme alone would have been a valid write; the read-only Locked stops it as well.
  EXPECT_EQ(record.Theme, "light");
  EXPECT_TRUE(record.Locked);

  // Nope is both unknown and without a value. The error is the one for the unknown name, so the
  // name check comes before the search for values.
  EXPECT_EQ(ErrorName(prop->SetBatch("", {"Theme", "Nope"}, {{"Theme", dc::MakeString("dark")}})),
            kErrPropertyNotFound);
  // The second value does not convert: the first is not stored either.
  auto bad = prop->SetBatch("", {"Theme", "Size"}, {{"Theme", dc::MakeString("dark")}, {"Size", dc::MakeString("2")}});
  EXPECT_EQ(ErrorName(bad), kErrInvalidArg);
  EXPECT_EQ(record.Theme, "light");
  // A name without a value.
  EXPECT_EQ(ErrorName(prop->SetBatch("", {"Theme", "Size"}, {{"Theme", dc::MakeString("dark")}})), kErrInvalidArg);
  EXPECT_EQ(record.Theme, "light");

  EXPECT_TRUE(prop->SetBatch("", {}, {{"Theme", dc::MakeString("dark")}, {"Size", dc::MakeInt64(9)}}).has_value());
  EXPECT_EQ(record.Theme, "dark");
  EXPECT_EQ(record.Size, 9);
  // Names choose among the values.
  EXPECT_TRUE(prop->SetBatch("", {"Size"}, {{"Theme", dc::MakeString("x")}, {"Size", dc::MakeInt64(3)}}).has_value());
  // The map also held "x" for Theme, but a value whose name is not listed is ignored.
  EXPECT_EQ(record.Theme, "dark");
  EXPECT_EQ(record.Size, 3);
}

// With a Changer the property set still checks the names but neither converts nor stores the
// values; both are up to the record.
TEST(PropertySet, ChangerTakesTheWrites) {
  ChangingRecord record;
  auto prop = MustBuild(record);
  ASSERT_TRUE(prop->Set("", "Theme", dc::MakeInt32(5)).has_value());  // no conversion: the changer decides
  // Set succeeded, yet the field is unchanged because Change did not store anything.
  EXPECT_EQ(record.Theme, "light");
  EXPECT_EQ(record.seen_names, std::vector<std::string>{"Theme"});
  EXPECT_EQ(record.seen_values.at("Theme").Get<int32_t>(), 5);

  record.answer = dc::DBusError{"com.talvex.test.Refused", "no"};
  auto refused = prop->SetBatch("", {}, {{"Theme", dc::MakeString("dark")}});
  EXPECT_EQ(ErrorName(refused), "com.talvex.test.Refused");
  // The call passed no names, so the changer is given the keys of the map rather than the empty
  // list.
  EXPECT_EQ(record.seen_names, std::vector<std::string>{"Theme"});
  // Names are still checked first.
  record.seen_names.clear();
  EXPECT_EQ(ErrorName(prop->SetBatch("", {"Nope"}, {})), kErrPropertyNotFound);
  EXPECT_TRUE(record.seen_names.empty());
}

// Checks the arguments in turn: at least one name, a value for each name, and names that the set
// knows.
TEST(PropertySet, EmitChecksItsArguments) {
  Record record;
  auto prop = MustBuild(record);
  EXPECT_EQ(ErrorName(prop->Emit("i", {}, {})), kErrInvalidArg);
  // Two names but only one value.
  EXPECT_EQ(ErrorName(prop->Emit("i", {"Theme", "Size"}, {{"Theme", dc::MakeString("x")}})), kErrInvalidArg);
  EXPECT_EQ(ErrorName(prop->Emit("i", {"Nope"}, {{"Nope", dc::MakeString("x")}})), kErrPropertyNotFound);
  // The counts match here, one name and one value, but the value belongs to Size. That gives the
  // not-found error, not the invalid-argument error of the uneven case above.
  EXPECT_EQ(ErrorName(prop->Emit("i", {"Theme"}, {{"Size", dc::MakeString("x")}})), kErrPropertyNotFound);
  // Valid arguments, but nowhere to send them.
  EXPECT_FALSE(prop->Emit("i", {"Theme"}, {{"Theme", dc::MakeString("x")}}).has_value());
}

// Introspection describes the parsed annotations and not what Set would accept, so access comes
// from the writeable flag alone even where const refuses the write.
TEST(PropertySet, IntrospectionFollowsTheWritableFlag) {
  Record record;
  auto prop = MustBuild(record);
  std::map<std::string, dc::PropertyDecl> by_name;
  for (auto& p : prop->Introspection()) by_name[p.name] = p;
  ASSERT_EQ(by_name.size(), 4u);
  // Also checks that the property carries exactly one annotation, the one that tells clients how
  // its changes are signalled.
  auto annotation = [](const dc::PropertyDecl& p) {
    EXPECT_EQ(p.annotations.size(), 1u);
    EXPECT_EQ(p.annotations.at(0).first, kEmitsChangedSignal);
    return p.annotations.at(0).second;
  };
  EXPECT_EQ(by_name["Theme"].access, "readwrite");
  EXPECT_EQ(by_name["Theme"].signature, "s");
  EXPECT_EQ(annotation(by_name["Theme"]), "true");
  EXPECT_EQ(by_name["Size"].signature, "x");
  EXPECT_EQ(annotation(by_name["Size"]), "invalidates");
  EXPECT_EQ(by_name["Locked"].access, "read");
  EXPECT_EQ(annotation(by_name["Locked"]), "const");
  EXPECT_EQ(by_name["Fixed"].access, "readwrite");  // described writable, refused by Set
  EXPECT_EQ(annotation(by_name["Fixed"]), "const");

  auto iface = prop->Interface();
  EXPECT_EQ(iface.name, kPropertiesInterface);
  ASSERT_EQ(iface.methods.size(), 4u);
  EXPECT_EQ(iface.methods[3].name, "SetBatch");
  EXPECT_EQ(iface.methods[3].in.size(), 3u);
  // The list of names travels as an array of strings, and this argument is left without a name in
  // the description.
  EXPECT_EQ(iface.methods[3].in[1].signature, "as");
  EXPECT_EQ(iface.methods[3].in[1].name, "");
  ASSERT_EQ(iface.signals.size(), 1u);
  EXPECT_EQ(iface.signals[0].args.at(2).name, "invalidates_properties");
}

// multiProp keeps one property set per interface name and hands each call to the set of that name.
// Adding the same name again swaps the set.
TEST(MultiProp, UnknownInterfaceAndReplacement) {
  Record first;
  ChangingRecord second;
  multiProp mp;
  ASSERT_TRUE(mp.Add("com.talvex.test.A", first).has_value());
  auto missing = mp.Get("com.talvex.test.B", "Theme");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().name, kErrUnknownInterface);
  EXPECT_EQ(missing.error().message, "Object does not implement the interface");
  // The interface is looked up before anything else, so even an empty name or an empty batch
  // reports the unknown interface.
  EXPECT_EQ(ErrorName(mp.GetAll("")), kErrUnknownInterface);
  EXPECT_EQ(ErrorName(mp.Set("x", "Theme", dc::MakeString("y"))), kErrUnknownInterface);
  EXPECT_EQ(ErrorName(mp.SetBatch("x", {}, {})), kErrUnknownInterface);

  ASSERT_TRUE(mp.Set("com.talvex.test.A", "Theme", dc::MakeString("dark")).has_value());
  EXPECT_EQ(first.Theme, "dark");
  ASSERT_TRUE(mp.Add("com.talvex.test.A", second).has_value());  // replaces the first set
  ASSERT_TRUE(mp.Set("com.talvex.test.A", "Theme", dc::MakeString("blue")).has_value());
  // The write of "blue" went to the second record only; the first keeps the value it had when it
  // was replaced.
  EXPECT_EQ(first.Theme, "dark");
  EXPECT_EQ(second.seen_names, std::vector<std::string>{"Theme"});

  struct Empty : PropertyRecord {
    std::vector<PropertyField> PropertyFields() override { return {}; }
  } empty;
  auto bad = mp.Add("com.talvex.test.C", empty);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Text(), "result is empty");
  // The failed Add has registered nothing, so the interface is still unknown.
  EXPECT_EQ(ErrorName(mp.GetAll("com.talvex.test.C")), kErrUnknownInterface);
}

// Over a private session bus: the four methods, their error names and PropertiesChanged.
class PropertyBusTest : public ::testing::Test {
 protected:
  // The bus is set up before any test opens a connection through Server or Client.
  PropertyBusTest() : bus_(test::TestBus::Kind::Session) { bus_.Export(); }

  dc::Conn Server() {
    auto c = dc::SessionBus();
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  // A private connection separate from the server's, so that calls and signals really travel
  // through the bus.
  dc::Conn Client() {
    auto c = dc::Connection::OpenPrivate(dc::Connection::Bus::Session);
    EXPECT_TRUE(c.has_value());
    return *c;
  }
  // Gives the D-Bus error name sent by the other side, or an empty string when the error holds no
  // RemoteError, so a local failure cannot match an expected name.
  static std::string RemoteName(const base::Error& e) {
    auto* r = e.Find<dc::RemoteError>();
    return r != nullptr ? r->name : "";
  }

  test::TestBus bus_;
};

// Repeats the main cases of the direct tests through messages. What is new here is the packing of
// arguments and replies and that each error arrives under its own D-Bus name.
TEST_F(PropertyBusTest, MultiPropServesTheFourMethods) {
  Record record;
  multiProp mp;
  ASSERT_TRUE(mp.Add("com.talvex.test.A", record).has_value());
  auto server = Server();
  ASSERT_TRUE(mp.Export(server, "/com/talvex/test/A").has_value());
  auto client = Client();
  // Calls go to the connection's unique name, so the server need not request a well-known one.
  std::string dest = server->UniqueName();
  auto call = [&](std::string_view method, std::vector<dc::Variant> args) {
    return client->Call(dest, "/com/talvex/test/A", kPropertiesInterface, method, std::move(args), 10s);
  };

  auto get = call("Get", {dc::MakeString("com.talvex.test.A"), dc::MakeString("Theme")});
  ASSERT_TRUE(get.has_value()) << get.error().Text();
  // Get returns a variant, so the value is unwrapped twice: first the reply argument, then the
  // string inside it.
  EXPECT_EQ(get->at(0).Get<dc::Variant>()->Get<std::string>(), "light");

  auto unknown_iface = call("Get", {dc::MakeString("com.talvex.test.Z"), dc::MakeString("Theme")});
  ASSERT_FALSE(unknown_iface.has_value());
  EXPECT_EQ(RemoteName(unknown_iface.error()), kErrUnknownInterface);
  EXPECT_EQ(unknown_iface.error().Text(), "Object does not implement the interface");

  auto unknown = call("Get", {dc::MakeString("com.talvex.test.A"), dc::MakeString("Nope")});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(RemoteName(unknown.error()), kErrPropertyNotFound);

  // Set declares its value as a variant, so the int64 is boxed; sent bare it would have signature
  // x instead of v.
  auto set = call("Set", {dc::MakeString("com.talvex.test.A"), dc::MakeString("Size"), dc::Variant::Box(dc::MakeInt64(5))});
  ASSERT_TRUE(set.has_value()) << set.error().Text();
  EXPECT_EQ(record.Size, 5);
  auto ro = call("Set", {dc::MakeString("com.talvex.test.A"), dc::MakeString("Locked"), dc::Variant::Box(dc::MakeBool(false))});
  ASSERT_FALSE(ro.has_value());
  EXPECT_EQ(RemoteName(ro.error()), kErrReadOnly);
  auto wrong = call("Set", {dc::MakeString("com.talvex.test.A"), dc::MakeString("Size"), dc::Variant::Box(dc::MakeString("5"))});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(RemoteName(wrong.error()), kErrInvalidArg);

  auto batch = call("SetBatch", {dc::MakeString("com.talvex.test.A"), dc::MakeStrings({}),
                                 dc::MakeVariantMap({{"Theme", dc::MakeString("dark")}, {"Locked", dc::MakeBool(false)}})});
  ASSERT_FALSE(batch.has_value());
  EXPECT_EQ(RemoteName(batch.error()), kErrReadOnly);
  // The empty name list stands for all keys of the map, so the read-only Locked has stopped Theme
  // over the bus as well.
  EXPECT_EQ(record.Theme, "light");
  batch = call("SetBatch", {dc::MakeString("com.talvex.test.A"), dc::MakeStrings({"Theme"}),
                            dc::MakeVariantMap({{"Theme", dc::MakeString("dark")}})});
  ASSERT_TRUE(batch.has_value()) << batch.error().Text();
  EXPECT_EQ(record.Theme, "dark");

  auto all = call("GetAll", {dc::MakeString("com.talvex.test.A")});
  ASSERT_TRUE(all.has_value()) << all.error().Text();
  auto map = all->at(0).Get<dc::VariantMap>();
  ASSERT_TRUE(map.has_value());
  EXPECT_EQ(map->at("Theme").Get<std::string>(), "dark");
  // The 5 comes from the earlier successful Set; the refused string "5" did not disturb it.
  EXPECT_EQ(map->at("Size").Get<int64_t>(), 5);
}

// Export has to come before Emit, since it supplies the connection and the object path that the
// signal is sent from.
TEST_F(PropertyBusTest, EmitSendsPropertiesChangedOnTheExportedPath) {
  Record record;
  auto prop = MustBuild(record);
  auto server = Server();
  ASSERT_TRUE(prop->Export(server, "/com/talvex/test/B").has_value());
  auto client = Client();
  auto queue = client->Subscribe(10);
  // The bus delivers a broadcast signal only to connections with a matching rule, so both the
  // queue and the rule must be in place before Emit or the signal would be missed.
  ASSERT_TRUE(client->AddMatch("type='signal',interface='org.freedesktop.DBus.Properties'").has_value());

  ASSERT_TRUE(prop->Emit("com.talvex.test.B", {"Theme"}, {{"Theme", dc::MakeString("dark")}}).has_value());
  // Every signal reaching the connection lands in the queue (NameAcquired among them): take the
  // first PropertiesChanged.
  auto m = queue->PopFor(10s);
  while (m.has_value() && m->member != "PropertiesChanged") m = queue->PopFor(10s);
  // The loop also ends when nothing arrives for ten seconds; m is then empty and must not be read.
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->path, "/com/talvex/test/B");
  EXPECT_EQ(m->member, "PropertiesChanged");
  ASSERT_EQ(m->args.size(), 3u);
  EXPECT_EQ(m->args[0].Get<std::string>(), "com.talvex.test.B");
  EXPECT_EQ(m->args[1].Get<dc::VariantMap>()->at("Theme").Get<std::string>(), "dark");
  // The changed name is listed here in addition to appearing with its value in the map before.
  EXPECT_EQ(m->args[2].Get<std::vector<std::string>>(), std::vector<std::string>{"Theme"});

  // The exported set answers Get on the bus itself.
  auto get = client->Call(server->UniqueName(), "/com/talvex/test/B", kPropertiesInterface, "Get",
                          {dc::MakeString("whatever"), dc::MakeString("Locked")}, 10s);
  // A single set does not look at the interface name, so "whatever" is accepted where multiProp
  // would report an unknown interface.
  ASSERT_TRUE(get.has_value()) << get.error().Text();
  EXPECT_EQ(get->at(0).Get<dc::Variant>()->Get<bool>(), true);
}

}  // namespace
}  // namespace talvex::infrastructure::utils
