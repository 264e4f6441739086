/*
 * Checks errors that carry a code, a message and JSON data, from their text form to their recovery
 * out of a general Error. The same JSON text serves as the error's own text and as the D-Bus
 * message. GenErrorByErr looks only at the outermost error, while IsCoded, CodeOf and AsCoded also
 * search beneath wrapping.
 */
#include "infrastructure/errno/coded_error.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace talvex::infrastructure::errno_ {
namespace {

using base::Error;

TEST(CodedErrorTest, GenErrorByErrGivesTheCodedJson) {
  const struct {
    const char* name;
    Error err;
    const char* want;
  } cases[] = {
      {"plain error", Error("x"), R"({"code":7500,"msg":"x","data":null})"},
      {"plain error text is escaped", Error("a \"b\" <c>"), R"({"code":7500,"msg":"a \"b\" \u003cc\u003e","data":null})"},
      {"network", ErrNetworkFail, R"({"code":7506,"msg":"network error","data":null})"},
      {"param invalid", ErrParamInvalid, R"({"code":7501,"msg":"param invalid","data":null})"},
      {"params format", ErrParamsFormat, R"({"code":7501,"msg":"params format error","data":null})"},
      {"password with data", NewPasswordError(nlohmann::json{{"times", 3}}),
       R"({"code":7520,"msg":"password error","data":{"times":3}})"},
      {"phone or email with data", NewPhoneOrEmailExist(nlohmann::json{{"phone", "1"}, {"email", "e"}}),
       R"({"code":7519,"msg":"phone or email exist","data":{"email":"e","phone":"1"}})"},
      {"wrapped coded error is an error of its own", Error(ErrLoginExpired).Wrap("refresh"),
       R"({"code":7500,"msg":"refresh: {\"code\":7502,\"msg\":\"not login or login expired\",\"data\":null}","data":null})"},
  };
  // A plain error gets code 7500 with its text as msg. Wrapping a 7502 error gives 7500 too, with
  // the inner JSON escaped inside msg. Data keys come out sorted, so email precedes phone although
  // it was added second.
  for (const auto& c : cases) {
    const DBusError d = GenErrorByErr(c.err);
    // The name is the same for each case, so a caller has to read the code from the message.
    EXPECT_EQ(d.name, "org.freedesktop.DBus.Error.Failed") << c.name;
    EXPECT_EQ(d.message, c.want) << c.name;
  }
}

TEST(CodedErrorTest, TextFormIsTheJson) {
  EXPECT_EQ(ErrNetworkFail.Error(), R"({"code":7506,"msg":"network error","data":null})");
  EXPECT_EQ(Error(ErrNoSpace).Text(), R"({"code":7508,"msg":"no space available","data":null})");
}

TEST(CodedErrorTest, EqualityComparesCodeMessageAndData) {
  // Shared codes are told apart by the message.
  EXPECT_EQ(ErrParamInvalid.Ret, ErrParamsFormat.Ret);
  EXPECT_NE(ErrParamInvalid, ErrParamsFormat);
  EXPECT_EQ(ErrPathShouldBeFile.Ret, ErrLocalConfig.Ret);
  EXPECT_NE(ErrPathShouldBeFile, ErrLocalConfig);

  const Error e = ErrParamsFormat;
  EXPECT_TRUE(IsCoded(e, ErrParamsFormat));
  EXPECT_FALSE(IsCoded(e, ErrParamInvalid));
  EXPECT_FALSE(IsCoded(e, ErrQVSID));
  // Equal text is not enough: a plain Error holds no coded value to compare.
  EXPECT_FALSE(IsCoded(Error("param invalid"), ErrParamInvalid));

  // Data takes part; key order of the data does not.
  const Error p = NewPhoneOrEmailExist(nlohmann::json{{"a", 1}, {"b", 2}});
  // Same code and message, but the predefined error has null data, so the two differ.
  EXPECT_FALSE(IsCoded(p, ErrPhoneOrEmailExist));
  EXPECT_TRUE(IsCoded(p, MakeCoded(7519, "phone or email exist", nlohmann::json::parse(R"({"b":2,"a":1})"))));
  EXPECT_TRUE(IsCoded(NewPhoneOrEmailExist(nullptr), ErrPhoneOrEmailExist));
}

TEST(CodedErrorTest, WrappedCodedErrorsAreFoundAgain) {
  const Error wrapped = Error(ErrLoginExpired).Wrap("token").Wrap("sync");
  // The latest wrap comes first in the text, and the code is still found below both layers.
  EXPECT_EQ(wrapped.Text(), R"(sync: token: {"code":7502,"msg":"not login or login expired","data":null})");
  EXPECT_TRUE(IsCoded(wrapped, ErrLoginExpired));
  EXPECT_EQ(CodeOf(wrapped), 7502);
  ASSERT_NE(AsCoded(wrapped), nullptr);
  EXPECT_EQ(AsCoded(wrapped)->Msg, "not login or login expired");
  // An error without a code gives an empty optional, not 7500 as in the D-Bus form.
  EXPECT_EQ(CodeOf(Error("plain")), std::nullopt);
  EXPECT_EQ(AsCoded(Error("plain").Wrap("ctx")), nullptr);
}

TEST(CodedErrorTest, FailAcceptsAPredefinedError) {
  // The coded value has to survive the conversion into the Status that the lambda returns.
  auto f = []() -> base::Status { return base::Fail(ErrSwitchOff); };
  auto st = f();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCoded(st.error(), ErrSwitchOff));
  EXPECT_EQ(CodeOf(st.error()), 7516);
}

}  // namespace
}  // namespace talvex::infrastructure::errno_
