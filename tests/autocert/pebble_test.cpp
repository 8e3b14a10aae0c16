// End to end against Pebble, a test ACME certificate authority, started
// here on loopback ports of its own: a real issuance over "http-01"
// validated against the manager's HTTP handler, reuse of the cached result
// by a second manager, and the retry on rejected nonces.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include "autocert/acme_http.h"
#include "autocert/dir_cache.h"
#include "autocert/keys.h"
#include "autocert/manager.h"
#include "autocert/pem.h"
#include "autocert/remote_acme_client.h"
#include "http/server.h"
#include "testing.h"

extern char** environ;

namespace zolt::autocert {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::TestCA;
using testing::WriteAll;

constexpr char kPebble[] = "/usr/bin/pebble";
constexpr char kChallSrv[] = "/usr/bin/pebble-challtestsrv";

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class Process {
 public:
  Process(std::vector<std::string> argv, std::vector<std::string> env, const std::string& log) {
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// One Pebble with its mock DNS (every name resolves to 127.0.0.1), the
// HTTPS certificate it serves the API with, and the ports it uses.
class PebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Not a skip: scripts/install-deps.sh installs the package.
    ASSERT_EQ(access(kPebble, X_OK), 0) << "pebble is not installed";
    ASSERT_EQ(access(kChallSrv, X_OK), 0) << "pebble-challtestsrv is not installed";
  }

  void start(int nonceReject) {
    EVPKeyPtr key = std::move(*GenerateECDSAP256());
    X509Ptr cert = tlsCA.Issue(key.get(), {{"localhost"}, "localhost"});
    std::string keyPem;
    ASSERT_TRUE(encodeECDSAKey(keyPem, key.get()));
    WriteAll(tmp.path() + "/key.pem", keyPem);
    WriteAll(tmp.path() + "/cert.pem", testing::PemOf(cert.get()));
    acmePort = freePort();
    mgmtPort = freePort();
    httpPort = freePort();
    int dnsPort = freePort();
    int dnsMgmtPort = freePort();
    WriteAll(tmp.path() + "/config.json",
             "{\"pebble\":{\"listenAddress\":\"127.0.0.1:" + std::to_string(acmePort) +
                 "\",\"managementListenAddress\":\"127.0.0.1:" + std::to_string(mgmtPort) +
                 "\",\"certificate\":\"" + tmp.path() + "/cert.pem\",\"privateKey\":\"" +
                 tmp.path() + "/key.pem\",\"httpPort\":" + std::to_string(httpPort) +
                 ",\"tlsPort\":" + std::to_string(freePort()) +
                 ",\"ocspResponderURL\":\"\",\"externalAccountBindingRequired\":false}}");
    dns = std::make_unique<Process>(
        std::vector<std::string>{kChallSrv, "-dns01", "127.0.0.1:" + std::to_string(dnsPort),
                                 "-management", "127.0.0.1:" + std::to_string(dnsMgmtPort),
                                 "-http01", "", "-https01", "", "-tlsalpn01", "", "-defaultIPv4",
                                 "127.0.0.1", "-defaultIPv6", ""},
        std::vector<std::string>{}, tmp.path() + "/dns.log");
    pebble = std::make_unique<Process>(
        std::vector<std::string>{kPebble, "-config", tmp.path() + "/config.json", "-dnsserver",
                                 "127.0.0.1:" + std::to_string(dnsPort), "-strict=false"},
        std::vector<std::string>{"PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=0",
                                 "PEBBLE_WFE_NONCEREJECT=" + std::to_string(nonceReject)},
        tmp.path() + "/pebble.log");
    // Pebble makes its keys before it listens: poll until the directory
    // answers.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(accepts(acmePort) && accepts(dnsPort))) {
      ASSERT_TRUE(pebble->running()) << testing::ReadAll(tmp.path() + "/pebble.log");
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "pebble did not start";
      std::this_thread::sleep_for(20ms);
    }
  }

  std::shared_ptr<AcmeTransport> transport() {
    std::vector<X509Ptr> trust;
    trust.push_back(Share(tlsCA.cert()));
    return std::make_shared<HttpsTransport>(std::move(trust));
  }
  std::string directory() const { return "https://localhost:" + std::to_string(acmePort) + "/dir"; }
  // Trusts Pebble's HTTPS through a PEM file, as "ACMETrustPEM" does.
  std::shared_ptr<RemoteAcmeClient> client() {
    WriteAll(tmp.path() + "/trust.pem", testing::PemOf(tlsCA.cert()));
    auto c = NewRemoteAcmeClient(directory(), {}, tmp.path() + "/trust.pem");
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  TestCA tlsCA;  // signs the certificate of Pebble's own HTTPS listener
  TempDir tmp;
  int acmePort = 0, mgmtPort = 0, httpPort = 0;
  std::unique_ptr<Process> dns, pebble;
};

// The manager's handler on a loopback port; the server runs until the
// test program ends (it has no stop), holding the manager with it.
void serve(std::shared_ptr<Manager> m, int port) {
  http::ServerOptions options;
  options.Addr = "127.0.0.1:" + std::to_string(port);
  auto server = std::make_shared<http::Server>(options, m->HTTPHandler());
  std::thread([server, m] { (void)server->ListenAndServe(); }).detach();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!accepts(port) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
}

TEST_F(PebbleTest, IssuesOverHttp01AndSharesTheResultThroughTheCache) {
  start(0);
  // A CA whose HTTPS certificate does not chain to the pool is refused.
  TestCA stranger;
  std::vector<X509Ptr> wrongPool;
  wrongPool.push_back(Share(stranger.cert()));
  RemoteAcmeClient stranded(std::make_shared<HttpsTransport>(std::move(wrongPool)), directory());
  stranded.SetKey(std::move(*GenerateECDSAP256()));
  auto refused = stranded.Register(Context::Background(), Account{}, AcceptTOS);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().error.message().find("acme: tls handshake with localhost"),
            std::string::npos)
      << refused.error().error.message();

  auto cache = std::make_shared<DirCache>(tmp.path() + "/certs");
  auto m = std::make_shared<Manager>();
  m->Prompt = AcceptTOS;
  m->Cache = cache;
  m->Client = client();
  // The validator's Host names the port it was told to use, and the
  // policy compares names exactly.
  m->HostPolicy = HostWhitelist({"test.example", "test.example:" + std::to_string(httpPort)});
  serve(m, httpPort);

  ClientHello hello;
  hello.ServerName = "test.example";
  auto got = m->GetCertificate(hello);
  ASSERT_TRUE(got) << got.error().message() << "\n" << testing::ReadAll(tmp.path() + "/pebble.log");
  const Certificate& cert = **got;
  ASSERT_GE(cert.chain.size(), 2u);
  EXPECT_EQ(X509_check_host(cert.leaf(), "test.example", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_private_key(cert.leaf(), cert.key.get()), 1);

  // The chain ends in Pebble's root of this run.
  auto rootResp =
      transport()->Do(Context::Background(), "GET",
                      "https://localhost:" + std::to_string(mgmtPort) + "/roots/0", "", "");
  ASSERT_TRUE(rootResp) << rootResp.error().message();
  auto roots = ParseCertificatesPEM(rootResp->body);
  ASSERT_TRUE(roots);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, (*roots)[0].get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  for (size_t i = 1; i < cert.chain.size(); ++i) sk_X509_push(untrusted, cert.chain[i].get());
  X509_STORE_CTX* vctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(vctx, store, cert.leaf(), untrusted);
  EXPECT_EQ(X509_verify_cert(vctx), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(vctx));
  X509_STORE_CTX_free(vctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);

  // The account key stays for later runs.
  EXPECT_TRUE(std::filesystem::exists(tmp.path() + "/certs/acme_account.key"));

  // A second manager over the same directory serves the stored certificate
  // without asking any CA.
  TestCA otherCA;
  auto fake = std::make_shared<testing::FakeAcme>(otherCA);
  Manager second;
  second.Prompt = AcceptTOS;
  second.Cache = std::make_shared<DirCache>(tmp.path() + "/certs");
  second.Client = fake;
  auto again = second.GetCertificate(hello);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->der, cert.der);
  EXPECT_EQ(fake->registrations, 0);
  EXPECT_EQ(fake->authorizations, 0);
}

// Counts, per request, the POSTs sent and the nonces the CA rejected.
class CountingTransport : public AcmeTransport {
 public:
  explicit CountingTransport(std::shared_ptr<AcmeTransport> inner) : inner_(std::move(inner)) {}
  platform::Result<AcmeHttpResponse> Do(const Context& ctx, const std::string& method,
                                        const std::string& url, const std::string& contentType,
                                        const std::string& body) override {
    auto resp = inner_->Do(ctx, method, url, contentType, body);
    if (method == "POST") {
      ++posts;
      if (resp && resp->status == 400 && resp->body.find("badNonce") != std::string::npos) {
        ++rejected;
      }
    }
    return resp;
  }
  int posts = 0, rejected = 0;

 private:
  std::shared_ptr<AcmeTransport> inner_;
};

TEST_F(PebbleTest, RetriesOnceOnRejectedNonce) {
  start(50);
  auto counting = std::make_shared<CountingTransport>(transport());
  RemoteAcmeClient c(counting, directory());
  c.SetKey(std::move(*GenerateECDSAP256()));
  int recovered = 0;
  for (int i = 0; i < 40 && recovered < 3; ++i) {
    counting->posts = counting->rejected = 0;
    auto reg = c.Register(Context::Background(), Account{}, AcceptTOS);
    // Never more than one retry; a failure is only ever two rejections.
    ASSERT_LE(counting->posts, 2);
    if (reg) {
      if (counting->rejected == 1) ++recovered;
    } else {
      EXPECT_EQ(counting->rejected, 2) << reg.error().error.message();
      EXPECT_EQ(reg.error().httpStatus, 400);
      EXPECT_NE(reg.error().error.message().find("badNonce"), std::string::npos);
    }
  }
  EXPECT_GT(recovered, 0) << "no request recovered from a rejected nonce";
}

}  // namespace
}  // namespace zolt::autocert
