// Transfers through pre-signed addresses against devcloud: the request as sent, and the download
// that is placed only when it is whole.
#include <fstream>

#include <gtest/gtest.h>

#include "devcloud/accounts.h"
#include "devcloud/devcloud.h"
#include "infrastructure/errno/coded_error.h"
#include "service/kvcloud/client/alioss/alioss.h"
#include "support/temp_dir.h"

namespace talvex::service::kvcloud::client::alioss {
namespace {

namespace errno_ = infrastructure::errno_;
using tools::devcloud::DevCloud;
using tools::devcloud::Fault;
using tools::devcloud::Reply;

// The code of a failed transfer, or nullopt for a success. Comparing with a number therefore also
// fails when the transfer unexpectedly succeeded.
std::optional<int> Code(const base::Status& st) {
  if (st) return std::nullopt;
  return errno_::CodeOf(st.error());
}

TEST(AliOss, PutSendsTheFileWithItsContentMD5) {
  DevCloud cloud;
  cloud.Respond("PUT", "/obj", Reply::Status(200));
  test::TempDir dir;
  const auto file = dir.Write("f.bin", "hello world");
  auto bucket = GetBucket(cloud.BaseURL() + "/obj?Signature=1");
  ASSERT_TRUE(bucket.has_value());
  // The digest is passed as 32 hexadecimal digits, but the header carries the Base64 of the 16
  // bytes they stand for, 24 characters long. Encoding the hexadecimal text itself would give a
  // different header.
  ASSERT_TRUE(PutObject(*bucket, bucket->endpoint, file.string(), tools::devcloud::Md5Hex("hello world")));
  auto req = cloud.RequestsTo("/obj");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].body, "hello world");
  EXPECT_EQ(req[0].Header("Content-MD5"), "XrY7u+Ae7tCTyyK7j1rNww==");
  // The signature is part of the address, so the query has to reach the server along with the
  // path.
  EXPECT_EQ(req[0].Query("Signature"), "1");
}

TEST(AliOss, PutFailuresAreCoded) {
  DevCloud cloud;
  cloud.Respond("PUT", "/obj", Reply::Status(400, "bad digest"));
  test::TempDir dir;
  const auto file = dir.Write("f.bin", "x");
  auto bucket = GetBucket(cloud.BaseURL() + "/obj");
  ASSERT_TRUE(bucket.has_value());
  // A refusal by the server and a local file that can't be opened have separate codes: 7507 here,
  // 7509 below.
  EXPECT_EQ(Code(PutObject(*bucket, bucket->endpoint, file.string(), tools::devcloud::Md5Hex("x"))), 7507);
  EXPECT_EQ(Code(PutObject(*bucket, bucket->endpoint, (dir.path() / "gone").string(), tools::devcloud::Md5Hex("x"))),
            7509);
  EXPECT_EQ(GetBucket("not an address").error().Text(), errno_::ErrOssOpt.Error());
}

TEST(AliOss, GetPlacesOnlyAWholeMatchingObject) {
  DevCloud cloud;
  const std::string body(10000, 'z');
  Reply good;
  good.body = body;
  good.headers.push_back({"Content-MD5", "aDdHTkLYBpDnGcztzWqlmA=="});  // not the body's digest
  cloud.Respond("GET", "/wrong-digest", good);
  cloud.Respond("GET", "/plain", Reply::Json(body));
  cloud.Respond("GET", "/short", Reply::Json(body));
  // The route serves the full body, but the injected fault cuts the transfer, so the download has
  // to notice the early end itself.
  cloud.InjectFault("GET", "/short", Fault::Truncated(body));
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "out");
  struct Case {
    std::string path;
    bool placed;
    // nullopt means that the code is not checked, not that there must be none; of these cases,
    // just "/missing" pins one.
    std::optional<int> code;
  };
  const Case cases[] = {
      {"/plain", true, std::nullopt},
      {"/wrong-digest", false, std::nullopt},
      {"/short", false, std::nullopt},
      {"/missing", false, 7504},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto target = dir.path() / ("out" + c.path);
    auto st = GetObject(Bucket{cloud.BaseURL() + c.path}, cloud.BaseURL() + c.path, target.string());
    EXPECT_EQ(st.has_value(), c.placed) << (st ? "" : st.error().Text());
    if (c.code) {
      EXPECT_EQ(Code(st), c.code);
    }
    EXPECT_EQ(std::filesystem::exists(target), c.placed);
    if (c.placed) {
      // Compared inside EXPECT_TRUE so that a mismatch doesn't print two texts of 10000
      // characters.
      EXPECT_TRUE(test::Slurp(target) == body);
    }
  }
  // Nothing but the placed file is left beside the targets.
  size_t files = 0;
  // Counts whatever the four downloads left in the directory. A partial file under a temporary
  // name would pass the check on the target but raise this count above 1.
  for (const auto& e : std::filesystem::directory_iterator(dir.path() / "out")) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace talvex::service::kvcloud::client::alioss
