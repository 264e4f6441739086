/*
 * Checks that secret values are blanked out of text before it reaches the log. Mask searches free
 * text in many notations for keys that name a secret and replaces just the value, while MaskMap,
 * MaskValue, MaskWhole and MaskURL serve callers that already know what kind of data they hold.
 * The last test joins this to the logger: it masks a request, logs it and searches the file for
 * the secret.
 */
#include "infrastructure/log/mask.h"

#include <string>

#include <gtest/gtest.h>

#include "infrastructure/log/log.h"
#include "support/temp_dir.h"

namespace tlog = talvex::infrastructure::log;

namespace {

// Only the value changes: quotes, brackets and spacing around it stay, so a masked number becomes
// a bare *** and a masked string keeps its quotes. Keys match in any letter case and with or
// without separators, as SessionID, session_id and X-Talvexid-Sessionid show. An escaped quote
// does not end a value, so a\"b,c is hidden as a whole.
TEST(Mask, HidesSecretValuesInEveryForm) {
  // Under the key "code" the value decides: authcode is hidden as a sign-in code, but 10016 and
  // 200 are kept because they help to trace errors. A secret word that is not used as a key, as in
  // "token expired", changes nothing.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      // JSON, any nesting, any value type
      {R"({"token":"abc","name":"n"})", R"({"token":"***","name":"n"})"},
      {R"({"data":{"access_token":"a1","list":[{"password":"p1"},{"old_password":"p2"}]}})",
       R"({"data":{"access_token":"***","list":[{"password":"***"},{"old_password":"***"}]}})"},
      {R"({"token": 12345, "x":1})", R"({"token": ***, "x":1})"},
      {R"({"token" : "abc"})", R"({"token" : "***"})"},
      {R"({"password":"a\"b,c","x":1})", R"({"password":"***","x":1})"},
      {R"({"Credentials":{"AccessKeyID":"ak","SecretAccessKey":"sk"},"bucket":"b"})",
       R"({"Credentials":{***},"bucket":"b"})"},
      {R"({"secret_access_key":"sk","session_token":"st","password_token":"pt","autoLoginKey":"k"})",
       R"({"secret_access_key":"***","session_token":"***","password_token":"***","autoLoginKey":"***"})"},
      {R"({"SessionID":"s","session_id":"s2","X-TalvexID-SessionID":"s3","bind_key":"bk"})",
       R"({"SessionID":"***","session_id":"***","X-TalvexID-SessionID":"***","bind_key":"***"})"},
      // JSON escaped inside a JSON string
      {R"({"data":"{\"session_id\":\"s1\",\"uid\":\"7\"}"})", R"({"data":"{\"session_id\":\"***\",\"uid\":\"7\"}"})"},
      // truncated JSON
      {R"({"token":"abc)", R"({"token":"***)"},
      // codes: sign-in codes hidden, numeric codes kept
      {R"({"code":"authcode","state":"s"})", R"({"code":"***","state":"s"})"},
      {R"({"result":false,"code":10016,"msg":"password error"})", R"({"result":false,"code":10016,"msg":"password error"})"},
      {"https://h/cb?code=xyz&state=1", "https://h/cb?code=***&state=1"},
      // empty, null and booleans stay
      {R"({"token":"","password":null,"passwordEmpty":true})", R"({"token":"","password":null,"passwordEmpty":true})"},
      // URL queries and cookies
      {"https://h/p?access_token=abc&x=1&SessionID=s%3D", "https://h/p?access_token=***&x=1&SessionID=***"},
      {"token=abc; X-TalvexID-SessionID=def; lang=zh", "token=***; X-TalvexID-SessionID=***; lang=zh"},
      // header lines, Go-like maps and record dumps
      {"Token: abc\nX-Machine-ID: m1\nAccess-Token: at\n", "Token: ***\nX-Machine-ID: m1\nAccess-Token: ***\n"},
      {"map[Token:[abc] X-Talvexid-Sessionid:[def] X-Machine-Id:[m]]",
       "map[Token:[***] X-Talvexid-Sessionid:[***] X-Machine-Id:[m]]"},
      {"{MeridID:m1 KVCloudToken:tok Username:u Expiry:2024-05-01 10:00:00 +0800 CST SessionID:sid SID:}",
       "{MeridID:m1 KVCloudToken:*** Username:u Expiry:2024-05-01 10:00:00 +0800 CST SessionID:*** SID:}"},
      {"Authorization: Bearer abc.def\nHost: h", "Authorization: ***\nHost: h"},
      {"token:[abc], pwd=p", "token:[***], pwd=***"},
      // GVariant text forms
      {"{'session_id': <'abc'>, 'meridid': <'m1'>}", "{'session_id': <'***'>, 'meridid': <'m1'>}"},
      {"({'token': <@s 'abc'>, 'uid': <int64 5>},)", "({'token': <@s '***'>, 'uid': <int64 5>},)"},
      {"{'password': <\"it's\">, 'x': <1>}", "{'password': <\"***\">, 'x': <1>}"},
      {"{'password': <'a\\'b'>, 'code': <200>, 'Code': <'c1'>}", "{'password': <'***'>, 'code': <200>, 'Code': <'***'>}"},
      {"{'session_id': <''>, 'token': <>}", "{'session_id': <''>, 'token': <>}"},
      {"[{'secret': <[byte 0x61, 0x62]>}]", "[{'secret': <[***]>}]"},
      {"{'token': <<'abc'>>}", "{'token': <<'***'>>}"},
      // no value, or no secret
      {"token expired for user u", "token expired for user u"},
      {"notes=token value=1", "notes=token value=1"},
      {"meridid=m openid=o uid=1", "meridid=m openid=o uid=1"},
  };
  // Exact comparison catches masking too much as well as too little, since neighbours such as uid
  // or bucket must come through unchanged.
  for (const auto& c : cases) EXPECT_EQ(tlog::Mask(c.in), c.want) << c.in;
}

TEST(Mask, HostileTextIsMaskedWithoutDeepRecursion) {
  // About a million opening marks: a masker that called itself once for each would run out of
  // stack.
  const std::string boxes(1u << 20, '<');
  // The value behind all the marks must still be found and hidden, with the marks themselves kept.
  EXPECT_EQ(tlog::Mask("{'token': " + boxes + "'abc'"), "{'token': " + boxes + "'***'");
  // Here the first bracket counts as the opening one and the rest of the run as an unfinished
  // value, which is masked to the end of the text.
  EXPECT_EQ(tlog::Mask("token=" + std::string(1u << 20, '[')), "token=[***");
}

TEST(Mask, MapsAndWholeValues) {
  // The output is in byte order of the keys, whatever the order given: capitals sort before small
  // letters, so both X- keys come first. An empty token stays empty and the numeric code is kept.
  EXPECT_EQ(tlog::MaskMap({{"X-TalvexID-SessionID", "s"}, {"X-Machine-ID", "m"}, {"token", ""}, {"code", "200"}}),
            "map[X-Machine-ID:m X-TalvexID-SessionID:*** code:200 token:]");
  // A cookie header is masked pair by pair, so a=b survives, whereas a password is replaced
  // outright.
  EXPECT_EQ(tlog::MaskValue("Cookie", "token=abc; a=b"), "token=***; a=b");
  EXPECT_EQ(tlog::MaskValue("password", "hunter2"), "***");
  // Keeps nothing of the text but its size; the JSON given is 34 bytes long.
  EXPECT_EQ(tlog::MaskWhole(R"({"wallpaper":"/home/u/secret.png"})"), "***(34 bytes)");
  EXPECT_EQ(tlog::MaskWhole(""), "");
}

TEST(Mask, ARequestLoggedAtDebugLeavesNoTraceOfTheToken) {
  talvex::test::TempDir dir;
  tlog::Options o;
  o.file = dir.path() / "req.log";
  o.level = tlog::Level::Debug;
  o.to_stdout = false;
  o.signal_watcher = false;
  tlog::InitWithOptions(o);
  // Contains letters on purpose, because a purely numeric value under "code" would be kept.
  const std::string secret = "tOk-7f3a9c";
  std::map<std::string, std::string> headers = {{"Token", secret}, {"X-Machine-ID", "m1"},
                                                {"Cookie", "X-TalvexID-SessionID=" + secret + "; lang=en"}};
  std::string url = "https://api.example/api/v0/login?access_token=" + secret + "&v=2";
  std::string body = R"({"code":")" + secret + R"(","state":"s","nested":{"password":")" + secret + R"("}})";
  // The caller masks each part before logging; the test relies on these three calls and not on the
  // logger to hide anything.
  TLOG_DEBUG("request url:[{}],header={},body:[{}]", tlog::MaskURL(url), tlog::MaskMap(headers), tlog::Mask(body));
  std::string text = talvex::test::Slurp(o.file);
  // Shows that the line was written at all; otherwise the searches for the secret would succeed on
  // an empty file.
  EXPECT_NE(text.find("\tDEBUG\t"), std::string::npos);
  EXPECT_NE(text.find("X-Machine-ID:m1"), std::string::npos) << text;
  EXPECT_EQ(text.find(secret), std::string::npos) << text;
  // Looks for the first characters alone, to catch a value that was only partly masked.
  EXPECT_EQ(text.find("tOk"), std::string::npos) << text;
}

}  // namespace
