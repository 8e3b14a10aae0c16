// verify's answers are in place while the CA validates and are removed
// again on every way out.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "autocert/dir_cache.h"
#include "autocert/manager.h"
#include "testing.h"

namespace zolt::autocert {
namespace {

using namespace std::chrono_literals;

// Notes, when asked to wait, whether the accepted challenge's answer can
// be read from the manager at that moment.
class ObservingAcme : public testing::FakeAcme {
 public:
  using FakeAcme::FakeAcme;
  platform::Result<Authorization> WaitAuthorization(const Context& ctx,
                                                    const std::string& uri) override {
    const std::string& type = accepted.back();
    // FakeAcme numbers the URI and the token alike, so a URI ending in /authz/3 gives "token3".
    std::string token = "token" + uri.substr(uri.rfind('/') + 1);
    bool present = false;
    if (type == "http-01") {
      // An http-01 answer is looked up by its request path; the two TLS answers are certificates
      // in the cache, stored under the name the challenge asks for.
      auto got = manager->httpToken(ctx, "/.well-known/acme-challenge/" + token);
      present = got && *got == token + ".thumbprint";
    } else {
      std::string name =
          token + (type == "tls-sni-01" ? ".sni01.acme.invalid" : ".sni02.token.acme.invalid");
      present = static_cast<bool>(manager->cacheGet(ctx, name));
    }
    // Noted before the base class decides, so failed validations are covered as well.
    answered.push_back(present);
    return FakeAcme::WaitAuthorization(ctx, uri);
  }
  // Not owned. It must be set before verify runs, since each wait goes through it.
  Manager* manager = nullptr;
  std::vector<bool> answered;
};

TEST(Verify, AnswersAreInPlaceDuringValidationAndRemovedAfter) {
  struct Case {
    const char* name;
    std::vector<std::string> validating;
    bool ok;
  } cases[] = {
      {"last type validates", {"http-01"}, true},
      {"first type validates", {"tls-sni-02"}, true},
      {"nothing validates", {}, false},
  };
  for (const auto& c : cases) {
    testing::TestCA ca;
    testing::TempDir tmp;
    auto fake = std::make_shared<ObservingAcme>(ca);
    fake->authzStatus = "pending";
    fake->offeredChallenges = {"tls-sni-02", "tls-sni-01", "http-01"};
    fake->validatingTypes = c.validating;
    Manager m;
    m.Prompt = AcceptTOS;
    m.Cache = std::make_shared<DirCache>(tmp.path() + "/certs");
    m.enableHTTP01();
    fake->manager = &m;

    auto st = m.verify(Context::Background(), *fake, "a.example");
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name;
    // Without this, the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(fake->answered.empty()) << c.name;
    for (bool present : fake->answered) EXPECT_TRUE(present) << c.name;

    // Removal runs on tasks of its own; wait for it, bounded.
    auto leftovers = [&] {
      size_t n = 0;
      // directory_iterator throws on a missing directory, and the cache may not have made one.
      if (std::filesystem::exists(tmp.path() + "/certs")) {
        for (auto it = std::filesystem::directory_iterator(tmp.path() + "/certs");
             it != std::filesystem::directory_iterator(); ++it) {
          ++n;
        }
      }
      for (int i = 1; i <= fake->authorizations; ++i) {
        if (m.httpToken(Context::Background(),
                        "/.well-known/acme-challenge/token" + std::to_string(i))) {
          ++n;
        }
      }
      return n;
    };
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (leftovers() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    // Counted afresh, so running into the deadline shows up as a failure with the number left
    // over.
    EXPECT_EQ(leftovers(), 0u) << c.name;
  }
}

}  // namespace
}  // namespace zolt::autocert
