#include "inputs/listeners/bind_error.hpp"

#include <gtest/gtest.h>

#include "inputs/listeners/status.hpp"

namespace vantrel::listeners {
namespace {

constexpr base::ErrorKind kInUse{"address in use"};

TEST(BindErrorTest, TextFieldsAndUnwrapping) {
  base::Error cause(kInUse, "listen tcp :2525: bind: address already in use");
  base::Error e = base::Error::Wrap(MakeBindError("smtp", 2525, cause), "apply: ");
  EXPECT_EQ(e.Text(),
            "apply: smtp: port 2525 is not available: listen tcp :2525: bind: address already in use");
  const BindError* b = AsBindError(e);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Name, "smtp");
  EXPECT_EQ(b->Port, 2525);
  EXPECT_EQ(b->Err.Text(), cause.Text());
  EXPECT_TRUE(e.Is(kBindError));
  EXPECT_TRUE(e.Is(kInUse));  // the cause stays reachable
  EXPECT_EQ(AsBindError(cause), nullptr);
}

TEST(StatusTest, JSONOmitsEmptyMembers) {
  EXPECT_EQ(ToJSON(Status{"rest", true, 3456, "[::]:3456", true, ""}).dump(),
            R"({"name":"rest","enabled":true,"port":3456,"addr":"[::]:3456","running":true})");
  EXPECT_EQ(ToJSON(Status{"mqtt", true, 0, "", false, "no broker configured"}).dump(),
            R"({"name":"mqtt","enabled":true,"running":false,"error":"no broker configured"})");
}

}  // namespace
}  // namespace vantrel::listeners
