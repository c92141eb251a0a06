// The real control API mounted behind the web-interface server over loopback HTTP: what the
// session guard and the lock gate let through reaches the control server with its full path and
// body, and what they refuse never does. The control server's neighbours (inputs, cloud, queue)
// are the control module's test doubles; store and configuration holder are real.
#include <filesystem>

#include "admin/control/fixture_for_tests.hpp"
#include "config/holder.hpp"
#include "store/store.hpp"
#include "web_http_fixture.hpp"

namespace vantrel::web::testing {
namespace {

class WebControlTest : public WebServerTest {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vantrel-web-control-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto st = store::Store::Open((dir_ / "vantrel.db").string(), {.durable = false});
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    store_ = std::move(*st);
    config::Config c = control::testing::BaseConfig();
    c.RESTPort = 4000;
    holder_ = std::make_unique<config::Holder>(*store_, c);
    control_server_ = std::make_unique<control::Server>(
        control::Options{.Queue = queue_,
                         .Store = *store_,
                         .Config = *holder_,
                         .Interfaces = ifaces_,
                         .Cloud = control::testing::FakeClouds(cloud_),
                         .Version = "9.9.9",
                         .Env = {},
                         .SelfTestHost = "127.0.0.1",
                         .SelfTestHTTP = nullptr,
                         .Now = base::SystemNow,
                         .Dial = {}});
    control_ = control_server_->Handler();
    config_fn_ = [this] { return holder_->Get(); };
    Start(
        {.password = true,
         .env = {{"VANTREL_REST_PORT", "4000"}, {"VANTREL_LOCAL_TOKEN", control::testing::kToken}},
         .in_container = false});
  }
  void TearDown() override {
    Stop();
    control_server_.reset();
    holder_.reset();
    store_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path dir_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<config::Holder> holder_;
  control::testing::FakeInterfaces ifaces_;
  std::shared_ptr<control::testing::FakeCloudState> cloud_ =
      std::make_shared<control::testing::FakeCloudState>();
  control::testing::FakeSubmitter queue_;
  std::unique_ptr<control::Server> control_server_;
};

TEST_F(WebControlTest, GuardAndGateInFrontOfTheRealControlAPI) {
  Login l = LogIn();
  Answer view = Do("GET", "/api/control/config", With(l, false));
  ASSERT_EQ(view.status, 200) << view.body;
  EXPECT_EQ(view.Header("cache-control"), "no-store");
  Json record = view.JSON()["config"];
  EXPECT_EQ(record["rest_port"], 4000);
  EXPECT_EQ(record["api_key_set"], true);
  EXPECT_FALSE(record.contains("api_key"));

  // Refused before the control server: no session, no CSRF token, a locked field, the locked
  // token's rotation.
  EXPECT_EQ(Do("GET", "/api/control/config").Code(), "login_required");
  EXPECT_EQ(Do("PUT", "/api/control/config", With(l, false), R"({"smtp_port":2600})").Code(),
            "csrf");
  Answer locked = Do("PUT", "/api/control/config", With(l), R"({"rest_port":4001})");
  EXPECT_EQ(locked.status, 409);
  EXPECT_EQ(locked.JSON()["error"]["field"], "rest_port");
  EXPECT_EQ(locked.JSON()["error"]["env"], "VANTREL_REST_PORT");
  Answer rotate = Do("POST", "/api/control/token/rotate", With(l), "{}");
  EXPECT_EQ(rotate.status, 409);
  EXPECT_EQ(rotate.JSON()["error"]["field"], "local_token");
  EXPECT_EQ(rotate.JSON()["error"]["env"], "VANTREL_LOCAL_TOKEN");
  EXPECT_TRUE(ifaces_.Applied().empty());
  EXPECT_EQ(holder_->Get().SMTPPort, config::Config{}.SMTPPort);
  EXPECT_EQ(holder_->Get().LocalToken, control::testing::kToken);

  // The whole record sent back with the locked values unchanged: the gate reads the body, puts
  // it back, and the control server applies and stores it.
  record["smtp_port"] = 2600;
  Answer saved = Do("PUT", "/api/control/config", With(l), record.dump());
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.JSON()["config"]["smtp_port"], 2600);
  EXPECT_EQ(holder_->Get().SMTPPort, 2600);
  ASSERT_EQ(ifaces_.Applied().size(), 1u);
  EXPECT_EQ(ifaces_.Applied()[0].SMTPPort, 2600);
  EXPECT_EQ(holder_->Get().APIKey, control::testing::kAPIKey);  // the hidden key is kept

  Answer dsm = Do("POST", "/api/control/dsm/rotate", With(l), "{}");
  EXPECT_EQ(dsm.status, 200) << dsm.body;
  EXPECT_NE(holder_->Get().DSMToken, control::testing::kDSMToken);
  EXPECT_EQ(Do("GET", "/api/control/nope", With(l, false)).status, 404);
}

}  // namespace
}  // namespace vantrel::web::testing
