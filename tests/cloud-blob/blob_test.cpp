/*
 * Exercises the storage library without a server: content type sniffing, error values, the Upyun
 * message table, the upload writer, and the S3 query encoding and listing parser. Most tests
 * compare a pure function with fixed answers. The writer tests pass Writer::Start a function that
 * plays the upload request: the test writes at one end, the function reads the Pipe at the other,
 * and the Status it returns comes back through Write or Close.
 */
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cloud-blob/bucket.h"
#include "cloud-blob/s3/s3.h"
#include "cloud-blob/share/share.h"
#include "cloud-blob/share/writer.h"
#include "cloud-blob/upyun/upyun.h"

namespace blob = talvex::cloud_blob;
namespace share = talvex::cloud_blob::share;
namespace base = talvex::infrastructure::base;

namespace {

TEST(DetectContentType, WhatwgTable) {
  // Samples with zero bytes that matter carry an explicit length, since a plain literal ends at
  // its first zero. The PNG one is 16 bytes: 8 of signature, 4 of chunk length and 4 of IHDR. The
  // JPEG one needs no length because FF D8 FF E0, all that is left of it, is enough.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"theme":"dark","size":12})", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>x", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {std::string("\x89PNG\x0D\x0A\x1A\x0A\0\0\0\x0DIHDR", 16), "image/png"},
      {"\xFF\xD8\xFF\xE0\x00\x10JFIF", "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"BM\x36\x00", "image/bmp"},
      {"%PDF-1.7", "application/pdf"},
      {std::string("PK\x03\x04\0\0", 6), "application/zip"},
      {std::string("\x1F\x8B\x08\0", 4), "application/x-gzip"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {std::string("\xFE\xFF\0a", 4), "text/plain; charset=utf-16be"},
      {std::string("\x01\x02\x03binary", 9), "application/octet-stream"},
  };
  for (const auto& [data, want] : cases) EXPECT_EQ(blob::DetectContentType(data), want) << data;
  // Only the first 512 bytes count: a binary byte after them does not matter.
  std::string long_text(512, 'a');
  EXPECT_EQ(blob::DetectContentType(long_text + std::string(1, '\x01')), "text/plain; charset=utf-8");
  // Here the control byte sits at index 511, the last one examined, while above it sat at index
  // 512. Together the two lines pin the limit exactly.
  EXPECT_EQ(blob::DetectContentType(std::string(511, 'a') + std::string(1, '\x01')), "application/octet-stream");
}

TEST(Errors, NotExistLooksAtTheInnermostCause) {
  EXPECT_TRUE(share::IsNotExist(share::NotFound().Wrap("API").Wrap("ReadAll")));
  EXPECT_FALSE(share::IsNotExist(base::Error("Not Found")));  // the text alone is not the value
  EXPECT_TRUE(share::IsNotImplemented(share::NotImplemented().Wrap("x")));
  EXPECT_FALSE(share::IsNotImplemented(share::NotFound()));
  EXPECT_EQ(share::NotFound().Wrap("API").Text(), "API: Not Found");
}

TEST(UpyunErrorTable, CodesAndTellingRows) {
  // The exact size catches a row lost or added by accident, which the few rows checked below would
  // not show.
  EXPECT_EQ(blob::upyun::ErrorTableSize(), 193u);
  const std::pair<const char*, const char*> rows[] = {
      {"", "unknown"},
      {"40400001", "file or directory not found"},
      {"40000006", "content md5 not match"},
      {"40100002", "date offset error"},
      {"40100005", "signature error"},
      {"42900001", "too many requests"},
      {"50300000", "unknown error"},
  };
  for (const auto& [code, msg] : rows) EXPECT_EQ(blob::upyun::ErrorMessage(code), msg) << code;
  for (const char* code : {"40000038", "40010033", "40011092", "50300043", "41500001"}) {
    EXPECT_FALSE(blob::upyun::ErrorMessage(code).empty()) << code;
  }
  // A code without a row gives an empty message, unlike the empty code, which has a row of its
  // own.
  for (const char* code : {"40000039", "50300004", "50300019", "99999999"}) {
    EXPECT_EQ(blob::upyun::ErrorMessage(code), "") << code;
  }
}

// The pipe-fed writer with a stand-in for the upload request.
TEST(Writer, WritesReachTheRequestAndCloseGivesItsOutcome) {
  std::string received;
  auto w = share::Writer::Start([&received](share::Pipe& pipe) -> base::Status {
    // Three bytes at a time, so the eleven bytes of the text need several reads and have to arrive
    // in order. A read of 0 means the writer was closed, an error that it was given up.
    char buf[3];
    while (true) {
      auto n = pipe.Read(buf, sizeof buf);
      if (!n) return base::Fail("read failed");
      if (*n == 0) return {};
      received.append(buf, *n);
    }
  });
  ASSERT_TRUE(w->Write("hello "));
  ASSERT_TRUE(w->Write("world"));
  EXPECT_TRUE(w->Close());
  EXPECT_EQ(received, "hello world");
}

TEST(Writer, RefusalWhileWritingComesBackFromWriteAndCloseWithoutWaiting) {
  auto w = share::Writer::Start([](share::Pipe& pipe) -> base::Status {
    char buf[4];
    (void)pipe.Read(buf, sizeof buf);  // takes a little, then the server refuses
    return base::Fail(base::Error("403: refused").Wrap("API"));
  });
  base::Status last;
  // The first writes may succeed before the function has returned its refusal, so the loop keeps
  // writing until one fails, for at most 100 blocks of 64 bytes.
  for (int i = 0; i < 100 && last; ++i) {
    auto n = w->Write(std::string(64, 'x'));
    if (!n) last = tl::unexpected(n.error());
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Text(), "API: 403: refused");
  auto closed = w->Close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "API: 403: refused");
}

TEST(Writer, DroppedWithoutCloseAbortsTheUpload) {
  bool aborted = false;
  {
    auto w = share::Writer::Start([&aborted](share::Pipe& pipe) -> base::Status {
      char buf[8];
      while (true) {
        auto n = pipe.Read(buf, sizeof buf);
        if (!n) {
          aborted = true;
          return base::Fail("aborted");
        }
        if (*n == 0) return {};
      }
    });
    ASSERT_TRUE(w->Write("partial"));
  }
  // The flag is a plain bool set by the upload function, so this check also needs the writer's
  // destructor to wait for that function.
  EXPECT_TRUE(aborted);
}

TEST(S3Signing, CanonicalQueryIsSortedAndEncoded) {
  // Parameters are sorted by name, a space becomes %20 and not a plus, and a slash inside a value
  // is encoded. The path form below keeps its slashes.
  EXPECT_EQ(blob::s3::CanonicalQuery({{"prefix", "a b/ü"}, {"continuation-token", "x+y="}, {"list-type", "2"}}),
            "continuation-token=x%2By%3D&list-type=2&prefix=a%20b%2F%C3%BC");
  EXPECT_EQ(blob::s3::URIEncode("p/a b~ü.json", true), "p/a%20b~%C3%BC.json");
}

TEST(S3Listing, ParsesPagesAndRefusesGarbage) {
  auto r = blob::s3::ParseListObjectsV2(
      R"(<?xml version="1.0" encoding="UTF-8"?><ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">)"
      R"(<Name>b</Name><IsTruncated>true</IsTruncated><NextContinuationToken>tok&amp;1</NextContinuationToken>)"
      R"(<Contents><Key>p/a &amp; b.20240101000000</Key><LastModified>2024-01-01T00:00:00.000Z</LastModified><Size>12</Size></Contents>)"
      R"(</ListBucketResult>)");
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_EQ(r->Objects.size(), 1u);
  EXPECT_EQ(r->Objects[0].Key, "p/a & b.20240101000000");
  EXPECT_EQ(r->Objects[0].Size, 12);
  EXPECT_TRUE(r->IsTruncated);
  EXPECT_EQ(r->NextContinuationToken, "tok&1");
  EXPECT_FALSE(blob::s3::ParseListObjectsV2("<html>oops"));
  EXPECT_FALSE(blob::s3::ParseListObjectsV2(""));
  // A page that says more follows but carries no token is an error, because the next page could
  // not be asked for.
  EXPECT_FALSE(blob::s3::ParseListObjectsV2("<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>"));
}

}  // namespace
