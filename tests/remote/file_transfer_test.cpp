// File transfers against a fake portal (HTTPS with a test CA, or plain loopback HTTP)
// whose verifier checks the transfer headers: both directions, the size cap at its
// edge, hash checks, redirects, the payload and path tables, and the two slots.
#include "remote/file_transfer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "host/critical_path_guard.hpp"
#include "foundation/crypto.hpp"
#include "foundation/runtime.hpp"
#include "foundation/text.hpp"
#include "support/fake_portal.hpp"
#include "support/temp_dir.hpp"
#include "support/test_keys.hpp"
#include "support/test_pki.hpp"
#include "support/wait.hpp"

namespace tarvexo::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Value;

constexpr std::string_view kToken = "0123456789abcdef";
constexpr std::string_view kUploadPath = "/api/v1/transfer/7/upload";
constexpr std::string_view kDownloadPath = "/api/v1/transfer/7/download";
// As many transfers at once as the task round allows.
constexpr std::size_t kTransferSlots = 2;

// Receiving targets must not carry the product's name, which every test::TempDir
// path does (and which marks a path as protected).
class PlainTempDir {
 public:
  PlainTempDir() {
    std::string pattern = (fs::temp_directory_path() / "xfer-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
  }
  ~PlainTempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(std::string_view name) const { return path_ / name; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class Transfer : public ::testing::Test {
 protected:
  explicit Transfer(test::FakePortal::Transport transport = test::FakePortal::Transport::https)
      : portal(transport) {}

  // Runs one transfer to its end and answers the posted result.
  Value transfer(bool download, std::optional<Value> payload, SharedHttpClient client = nullptr) {
    trust::ResultPosting posting{client ? client : portal.client(), portal.url(trust::kTaskResultPath),
                                  "ENROLL", "device-1", test::test_host_key()};
    FileTransferTask task{posting, portal.base_url() + "/", std::move(payload), ++task_id, download, slots};
    EXPECT_TRUE(runtime.run_until_complete(run_file_transfer_task(std::move(task)), 60s));
    auto results = portal.requests_to(trust::kTaskResultPath);
    EXPECT_EQ(results.size(), task_id) << "one result per task";
    EXPECT_TRUE(results.back().check.ok && results.back().check.is_signed);
    EXPECT_EQ(slots->available(), kTransferSlots);
    return results.back().json.value_or(Value());
  }

  Value send(const fs::path& path) {
    return transfer(true, Value{{"path", path.string()},
                                {"upload_url", portal.url(kUploadPath)},
                                {"token", kToken},
                                {"transfer_id", 7}});
  }

  Value receive(const fs::path& path, std::string_view sha256, SharedHttpClient client = nullptr) {
    return transfer(false,
                    Value{{"path", " " + path.string() + " "},
                          {"download_url", portal.url(kDownloadPath)},
                          {"token", kToken},
                          {"transfer_id", 7},
                          {"expected_sha256", sha256}},
                    std::move(client));
  }

  test::FakePortal portal;
  PlainTempDir dir;
  std::shared_ptr<PermitPool> slots = PermitPool::create(kTransferSlots);
  Runtime runtime;
  std::uint64_t task_id = 0;
};

class PlainTransfer : public Transfer {
 protected:
  PlainTransfer() : Transfer(test::FakePortal::Transport::http) {}
};

std::string output_of(const Value& result) { return result["output"].get<std::string>(); }

TEST_F(Transfer, SendsAFileOfExactlyTheCapWithVerifiedHeaders) {
  const fs::path file = dir / "big.bin";
  const std::string content(kMaxTransferBytes, 'z');
  test::write_text_file(file, content);
  Value result = send(file);
  ASSERT_EQ(result["ok"], true) << result.dump();
  const std::string digest = sha256_hex(content);
  EXPECT_EQ(output_of(result), R"({"path":")" + file.string() + R"(","sha256":")" + digest +
                                   R"(","size":52428800,"transfer_id":7})");
  auto uploads = portal.requests_to(kUploadPath);
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_TRUE(uploads[0].check.ok) << uploads[0].check.problem;
  EXPECT_TRUE(uploads[0].check.is_signed);
  EXPECT_EQ(uploads[0].method, "POST");
  EXPECT_EQ(test::header_value(uploads[0].headers, "Content-Type"), "application/octet-stream");
  EXPECT_EQ(test::header_value(uploads[0].headers, "X-Tarvexo-File-Sha256"), digest);
  EXPECT_EQ(test::header_value(uploads[0].headers, "X-Tarvexo-Transfer-Token"), std::string(kToken));
  EXPECT_EQ(uploads[0].body.size(), kMaxTransferBytes);

  // One byte more is refused before anything is sent.
  test::write_text_file(file, content + "z");
  EXPECT_EQ(output_of(send(file)), "Dosya boyutu 50 MB sınırını aşıyor.");
  EXPECT_EQ(portal.requests_to(kUploadPath).size(), 1u);
}

TEST_F(Transfer, SendingRefusals) {
  test::write_text_file(dir / "real", "x");
  fs::create_symlink(dir / "real", dir / "link");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  portal.script(std::string(kUploadPath), test::TestHttpResponse{500});
  struct Case {
    fs::path path;
    std::string expected;
  };
  const Case cases[] = {
      {dir / "link", "Sembolik bağlantı hedefine izin verilmez."},
      {dir / "folder", "Yalnızca normal dosyalar indirilebilir."},
      {dir / "fifo", "Yalnızca normal dosyalar indirilebilir."},
      {dir / "missing", "Dosya okunamadı (" + (dir / "missing").string() + "): No such file or directory"},
      {dir / "real", "Dosya portala yüklenemedi: HTTP 500"},
      // Named from the working directory: what it means depends on where the agent runs.
      {"etc/hostname", "Geçersiz dosya yolu."},
  };
  for (const auto& c : cases) {
    Value result = send(c.path);
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(output_of(result), c.expected);
  }
}

TEST_F(Transfer, ReceivesIntoNewFoldersAndChecksTheHash) {
  const std::string content = "payload bytes";
  portal.set_default(std::string(kDownloadPath), test::TestHttpResponse{200, {}, content});
  const fs::path target = dir / "new" / "deeper" / "file.txt";
  Value result = receive(target, ascii_uppercase(sha256_hex(content)));
  ASSERT_EQ(result["ok"], true) << result.dump();
  EXPECT_EQ(output_of(result), R"({"path":")" + target.string() + R"(","sha256":")" + sha256_hex(content) +
                                   R"(","size":13,"transfer_id":7})");
  EXPECT_EQ(test::read_text_file(target), content);
  auto downloads = portal.requests_to(kDownloadPath);
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_TRUE(downloads[0].check.ok) << downloads[0].check.problem;
  EXPECT_EQ(downloads[0].method, "GET");
  EXPECT_FALSE(test::header_value(downloads[0].headers, "X-Tarvexo-File-Sha256"));

  // A mismatch leaves the target as it was and no temporary file behind.
  Value mismatch = receive(target, sha256_hex("other"));
  EXPECT_EQ(output_of(mismatch), "İndirilen dosya SHA-256 bütünlük doğrulamasından geçemedi.");
  EXPECT_EQ(test::read_text_file(target), content);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(Transfer, ReceivingRefusals) {
  const std::string good = sha256_hex("x");
  struct Case {
    Value payload;
    std::string expected;
  };
  const auto url = portal.url(kDownloadPath);
  const Case cases[] = {
      {Value("text"), "Hedef dosya yolu geçersiz veya korunan konumda."},
      {Value{{"path", "/etc/hosts"}}, "Hedef dosya yolu geçersiz veya korunan konumda."},
      {Value{{"path", "/Users/a/TarVexo.txt"}}, "Hedef dosya yolu geçersiz veya korunan konumda."},
      {Value{{"path", "/Users/a/a..b"}}, "Hedef dosya yolu geçersiz veya korunan konumda."},
      // Other spellings of protected places, and a path relative to the working directory.
      {Value{{"path", "//etc/cron.d/x"}}, "Hedef dosya yolu geçersiz veya korunan konumda."},
      {Value{{"path", "/./etc/cron.d/x"}}, "Hedef dosya yolu geçersiz veya korunan konumda."},
      {Value{{"path", "/etc//cron.d/./x"}}, "Hedef dosya yolu geçersiz veya korunan konumda."},
      {Value{{"path", "//Library/LaunchDaemons/x"}}, "Hedef dosya yolu geçersiz veya korunan konumda."},
      {Value{{"path", "etc/cron.d/x"}}, "Hedef dosya yolu geçersiz veya korunan konumda."},
      {Value{{"path", "Users/a/x"}}, "Hedef dosya yolu geçersiz veya korunan konumda."},
      {Value{{"path", "/Users/a/x"}, {"expected_sha256", good + "0"}},
       "Beklenen SHA-256 doğrulama özeti eksik veya geçersiz."},
      {Value{{"path", "/Users/a/x"},
             {"expected_sha256", good},
             {"token", "0123456789abcde"},
             {"download_url", url}},
       "Geçersiz indirme adresi veya belirteci."},
      {Value{{"path", "/Users/a/x"},
             {"expected_sha256", good},
             {"token", kToken},
             {"download_url", "https://elsewhere.example/x"}},
       "Geçersiz indirme adresi veya belirteci."},
  };
  for (const auto& c : cases) {
    Value result = transfer(false, c.payload);
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(output_of(result), c.expected) << c.payload.dump();
  }
  EXPECT_EQ(output_of(transfer(false, std::nullopt)), "Yükleme yükü eksik.");
  EXPECT_EQ(output_of(transfer(true, std::nullopt)), "İndirme yükü eksik.");
  EXPECT_EQ(output_of(transfer(
                true, Value{{"path", "/x"}, {"token", kToken}, {"upload_url", "http://127.0.0.1:1/"}})),
            "Geçersiz transfer adresi veya belirteci.");
  EXPECT_TRUE(portal.requests_to(kDownloadPath).empty());
}

TEST_F(Transfer, ReceivingIntoALinkedFolderChangesNothingOutside) {
  PlainTempDir outside;
  fs::create_directory_symlink(outside.path(), dir / "linked");
  portal.set_default(std::string(kDownloadPath), test::TestHttpResponse{200, {}, "x"});
  Value result = receive(dir / "linked" / "sub" / "file", sha256_hex("x"));
  EXPECT_EQ(output_of(result), "Sembolik bağlantı hedeflerine yazma engellendi.");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(PlainTransfer, TheCapHoldsForStatedAndChunkedBodies) {
  // Plain HTTP to a loopback portal carries the same signed headers.
  test::write_text_file(dir / "small", "small");
  ASSERT_EQ(send(dir / "small")["ok"], true);
  ASSERT_EQ(portal.requests_to(kUploadPath).size(), 1u);
  EXPECT_TRUE(portal.requests_to(kUploadPath)[0].check.ok);
  EXPECT_EQ(portal.requests_to(kUploadPath)[0].body, "small");

  const std::string exact(kMaxTransferBytes, 'q');
  const std::string over = exact + "q";
  const fs::path target = dir / "file";
  portal.script(std::string(kDownloadPath), test::TestHttpResponse{200, {}, exact});
  ASSERT_EQ(receive(target, sha256_hex(exact))["ok"], true);
  EXPECT_EQ(fs::file_size(target), kMaxTransferBytes);

  // A stated length over the cap is refused from the headers alone: the server
  // closes before sending any of the body, and still the size is what is reported.
  test::TestHttpResponse stated{200, {}, over};
  stated.cut_after_headers = true;
  portal.script(std::string(kDownloadPath), stated);
  EXPECT_EQ(output_of(receive(dir / "stated", sha256_hex(over))), "Dosya boyutu 50 MB sınırını aşıyor.");
  test::TestHttpResponse chunked{200, {}, over};
  chunked.chunked = true;
  portal.script(std::string(kDownloadPath), chunked);
  EXPECT_EQ(output_of(receive(dir / "chunked", sha256_hex(over))), "Dosya boyutu 50 MB sınırını aşıyor.");
  EXPECT_FALSE(fs::exists(dir / "stated"));
  EXPECT_FALSE(fs::exists(dir / "chunked"));

  test::TestHttpResponse cut{200, {}, "abc"};
  cut.cut_after_headers = true;
  portal.script(std::string(kDownloadPath), cut);
  EXPECT_TRUE(output_of(receive(dir / "cut", sha256_hex("abc"))).starts_with("Dosya içeriği okunamadı: "));
  portal.script(std::string(kDownloadPath), test::TestHttpResponse{404});
  EXPECT_EQ(output_of(receive(dir / "cut", sha256_hex("abc"))), "Dosya portaldan alınamadı: HTTP 404");
}

TEST_F(Transfer, ARedirectToAnotherOriginCarriesNoAgentHeaders) {
  test::TestCa other_ca("Other Test CA");
  const auto leaf = other_ca.issue_localhost();
  test::TestHttpServer other(
      [](const test::TestHttpRequest&) {
        return test::TestHttpResponse{200, {}, "moved"};
      },
      test::TestTlsOptions{leaf.cert_pem, leaf.key_pem});
  HttpClientConfig config;
  config.timeout = 20s;
  config.extra_root_certificates = {portal.ca_certificate(), other_ca.certificate().cert_der};
  auto client = make_http_client(std::move(config));
  ASSERT_TRUE(client);
  portal.script(std::string(kDownloadPath),
                test::TestHttpResponse{302, {{"Location", other.url("/file")}}, ""});
  Value result = receive(dir / "moved", sha256_hex("moved"), *client);
  ASSERT_EQ(result["ok"], true) << result.dump();
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].has_header_prefix("X-Tarvexo-"));
}

TEST_F(Transfer, AThirdTransferWaitsForASlot) {
  auto first = slots->try_acquire();
  auto second = slots->try_acquire();
  ASSERT_TRUE(first && second);
  trust::ResultPosting posting{portal.client(), portal.url(trust::kTaskResultPath), "ENROLL", "device-1",
                                nullptr};
  ASSERT_TRUE(runtime.start());
  boost::asio::co_spawn(
      runtime.context(),
      run_file_transfer_task(FileTransferTask{posting, portal.base_url(), std::nullopt, 1, true, slots}),
      boost::asio::detached);
  ASSERT_TRUE(test::eventually([&] { return slots->waiting() == 1; }, 10s, 5ms));
  EXPECT_TRUE(portal.requests_to(trust::kTaskResultPath).empty());
  first->release();
  ASSERT_TRUE(
      test::eventually([&] { return portal.requests_to(trust::kTaskResultPath).size() == 1; }, 10s, 5ms));
  EXPECT_TRUE(test::eventually([&] { return slots->available() == 1; }, 10s, 5ms));
}

TEST(FileTransfer, PostsOneFailedResultAndFreesItsSlot) {
  test::FakePortal portal(test::FakePortal::Transport::http);
  auto slots = PermitPool::create(kTransferSlots);
  trust::ResultPosting posting{portal.client(), portal.url(trust::kTaskResultPath), "K", "1", nullptr};
  struct Case {
    bool download;
    std::optional<json::Value> payload;
    std::string expected;
  };
  const Case cases[] = {
      {true, std::nullopt, "İndirme yükü eksik."},
      {false, std::nullopt, "Yükleme yükü eksik."},
      {true, json::Value{{"path", "/tmp/a"}}, "Geçersiz transfer adresi veya belirteci."},
  };
  Runtime runtime;
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    FileTransferTask task{posting, portal.base_url(), c.payload, ++id, c.download, slots};
    ASSERT_TRUE(runtime.run_until_complete(run_file_transfer_task(std::move(task)), 30s));
    auto requests = portal.requests_to(trust::kTaskResultPath);
    ASSERT_EQ(requests.size(), id);
    EXPECT_EQ((*requests.back().json)["ok"], false);
    EXPECT_EQ((*requests.back().json)["output"], c.expected);
    EXPECT_EQ((*requests.back().json)["task_id"], id);
    EXPECT_EQ(slots->available(), kTransferSlots);
  }
}

TEST(TransferChecks, PortalBaseUrls) {
  struct Case {
    std::string_view base;
    std::string_view url;
    bool expected;
  };
  const Case cases[] = {
      {"https://portal.example/", "https://portal.example", true},
      {"https://portal.example", "https://portal.example/t/1", true},
      {"https://portal.example", " https://portal.example?x=1 ", true},
      {"https://portal.example", "https://portal.example.evil/t", false},
      {"https://portal.example", "https://portal.example@evil/t", false},
      {"https://portal.example", "http://portal.example/t", false},
      {"https://portal.example", "https://portal.example/a b", false},
      {"https://portal.example", "https://portal.example/a\x01", false},
      {"https://portal.example",
       "https://portal.example/a\xC2\xA0"
       "b",
       false},
      {"https://portal.example", "HTTPS://portal.example/t", false},
      {"ftp://portal.example", "ftp://portal.example/t", false},
      {"///", "https://x", false},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080/t", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(url_under_portal_base(c.base, c.url), c.expected) << c.base << " " << c.url;
}

TEST(TransferChecks, PathGuards) {
  EXPECT_TRUE(is_safe_transfer_path(std::string(260, 'a')));
  EXPECT_FALSE(is_safe_transfer_path(std::string(261, 'a')));
  EXPECT_FALSE(is_safe_transfer_path(""));
  EXPECT_FALSE(is_safe_transfer_path("/a/a..b"));
  EXPECT_FALSE(is_safe_transfer_path(std::string("/a\0b", 4)));
  for (std::string_view path :
       {"/etc/hosts", " /usr/bin/x", "/System/Library/x", "/Library/LaunchDaemons/x", "C:/Windows/x",
        "c:\\program files (x86)\\y", "/Users/a/TARVEXO", "/dev/null", "/private/etc/hosts"}) {
    EXPECT_TRUE(is_critical_system_path(path)) << path;
  }
  // /private/etc is where /etc leads on macOS: the same files, so as critical.
  for (std::string_view path : {"/etc", "/private/etc", "/usr/local/bin/tool", "/Users/a/file"}) {
    EXPECT_FALSE(is_critical_system_path(path)) << path;
  }
}

}  // namespace
}  // namespace tarvexo::remote
