// The network record: connections identified by (type, file name).
#include <string>

#include <gtest/gtest.h>

#include "service/sync/modules/network/data.h"

namespace network = talvex::service::sync::modules::network;

namespace {

network::Connection Conn(std::string type, std::string name, std::string contents) {
  return {std::move(type), std::move(name), std::move(contents)};
}

network::Data Record(std::vector<network::Connection> list) {
  network::Data d;
  d.Connections = network::ConnectionList{std::move(list)};
  return d;
}

std::string Names(const network::Data& d) {
  std::string out;
  if (!d.Connections) return "null";
  for (const auto& c : d.Connections->items) out += c.Filename + "=" + std::string(c.Bytes()) + " ";
  return out;
}

const auto a = Conn("wifi", "a", "A1");
const auto a2 = Conn("wifi", "a", "A2");
const auto b = Conn("wifi", "b", "B");
const auto c = Conn("vpn", "c", "C");
const auto d = Conn("wifi", "d", "D");

// L = {a, b}, K = {a, c}, C = {a', c, d}: a unchanged keeps C's contents, c deleted here is removed,
// b added here is appended, d added elsewhere stays.
TEST(NetworkMerge, Cases) {
  const struct {
    std::vector<network::Connection> local, cache, cloud;
    const char* merged;
  } cases[] = {
      {{a, b}, {a, c}, {a2, c, d}, "a=A2 d=D b=B "},
      // Changed here: the cloud's connection of that identity takes the new contents in place.
      {{a2, b}, {a, b}, {b, a}, "b=B a=A2 "},
      // Deleted here: every connection of that identity goes.
      {{}, {a}, {a, d, a2}, "d=D "},
      // Same file name, another type: another connection.
      {{Conn("vpn", "a", "V")}, {}, {a}, "a=A1 a=V "},
      // Nothing changed here.
      {{a, b}, {a, b}, {c}, "c=C "},
  };
  for (const auto& t : cases) {
    auto cloud = Record(t.cloud);
    cloud.Merge(Record(t.local), Record(t.cache));
    EXPECT_EQ(Names(cloud), t.merged);
  }
}

TEST(NetworkMerge, IntoCloudRecordWithoutList) {
  network::Data cloud;  // connections null
  cloud.Merge(Record({a}), network::Data());
  EXPECT_EQ(Names(cloud), "a=A1 ");
  network::Data empty;
  empty.Merge(Record({}), Record({a}));  // a deleted here, the cloud has nothing: no crash
  EXPECT_EQ(Names(empty), "null");
}

TEST(NetworkEqual, ContentsAndLengthAndDiagnostic) {
  EXPECT_TRUE(Record({a, b}).Equal(Record({b, a})));
  EXPECT_FALSE(Record({a}).Equal(Record({a, b})));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(Record({a2, b}).Equal(Record({a, b})));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Network] not equal: wifi a\n");
  // Absent contents equal empty contents.
  network::Connection none{"wifi", "a", std::nullopt};
  EXPECT_TRUE(Record({none}).Equal(Record({Conn("wifi", "a", "")})));
}

TEST(NetworkList, GetAndDelete) {
  network::ConnectionList list{{a, b, a2, c}};
  ASSERT_NE(list.Get("wifi", "a"), nullptr);
  EXPECT_EQ(list.Get("wifi", "a")->Bytes(), "A1");
  EXPECT_EQ(list.Get("vpn", "a"), nullptr);
  auto rest = list.Delete("wifi", "a");
  ASSERT_EQ(rest.items.size(), 2u);
  EXPECT_EQ(rest.items[0].Filename, "b");
  EXPECT_EQ(rest.items[1].Filename, "c");
  EXPECT_EQ(list.items.size(), 4u);  // the list itself is unchanged
}

TEST(NetworkFirstSync, AddMissingConnections) {
  const struct {
    std::vector<network::Connection> cloud, local;
    bool added;
    const char* after;
  } cases[] = {
      {{}, {a, b}, true, "a=A1 b=B "},
      {{a2, d}, {a, b, c}, true, "a=A2 d=D b=B c=C "},
      {{a, b}, {b}, false, "a=A1 b=B "},
      {{}, {}, false, ""},
  };
  for (const auto& t : cases) {
    auto cloud = Record(t.cloud);
    EXPECT_EQ(cloud.AddMissingConnections(Record(t.local)), t.added);
    EXPECT_EQ(Names(cloud), t.after);
  }
  network::Data null_cloud;
  EXPECT_TRUE(null_cloud.AddMissingConnections(Record({a})));
  EXPECT_EQ(Names(null_cloud), "a=A1 ");
}

}  // namespace
