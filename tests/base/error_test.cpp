/*
 * Pins down how Error and Result behave: success is the empty error, which converts to false, and
 * wrapping adds text in front while the root's identity and errno stay reachable.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/result.h"

namespace corvane {
namespace {

TEST(Error, DefaultIsSuccessAndFailuresCarryTheirText) {
  EXPECT_TRUE(Error().Ok());
  EXPECT_FALSE(static_cast<bool>(Error()));
  Error e("boom");
  EXPECT_TRUE(static_cast<bool>(e));
  EXPECT_EQ(e.Message(), "boom");
  // An error made from text has no errno behind it, so its code is 0.
  EXPECT_EQ(e.Code(), 0);
}

TEST(Error, ErrnoDescriptionsAreLowerCase) {
  EXPECT_EQ(Error::FromErrno(ENOENT).Message(), "no such file or directory");
  Error e = Error::FromErrno(EACCES, "open", "/a b");
  EXPECT_EQ(e.Message(), "open /a b: permission denied");
  EXPECT_EQ(e.Code(), EACCES);
}

TEST(Error, WrappingKeepsRootIdentityAndErrno) {
  static const Error sentinel("packet too short");
  Error wrapped = Error::Wrap(Error::Wrap(sentinel, "inner"), "outer");
  EXPECT_EQ(wrapped.Message(), "outer: inner: packet too short");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(Error("packet too short").Is(sentinel));  // same text, different error
  EXPECT_EQ(Error::Wrap(Error::FromErrno(EPERM), "x").Code(), EPERM);
  // Wrapping success gives success, so a caller may wrap a returned error without testing it
  // first.
  EXPECT_TRUE(Error::Wrap(Error(), "x").Ok());
}

TEST(Result, HoldsValueOrError) {
  Result<int> good(7);
  ASSERT_TRUE(good.Ok());
  EXPECT_EQ(good.Value(), 7);
  EXPECT_TRUE(good.Error().Ok());
  Result<int> bad(Error("nope"));
  EXPECT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Error().Message(), "nope");
}

}  // namespace
}  // namespace corvane
