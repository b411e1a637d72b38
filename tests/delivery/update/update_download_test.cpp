// Downloading the update package and the guarded installer start.
#include <gtest/gtest.h>

#include "delivery/update/update_download.hpp"
#include "foundation/crypto.hpp"
#include "foundation/runtime.hpp"
#include "foundation/text.hpp"
#include "support/fake_commands.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/test_http_server.hpp"
#include "support/wait.hpp"

namespace tarvexo::delivery::update {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class UpdateDownloadTest : public ::testing::Test {
 protected:
  UpdateDownloadTest() {
    for (const char* name : test::kProxyVariables) env_.unset(name);
    env_.set("TARVEXO_CONFIG_DIR", config_.path().string());
    test::write_recording_program(root_.path() / "usr/sbin/installer", record_);
  }

  trust::Manifest manifest_for(std::string_view package, std::string name = "agent.pkg") {
    trust::Manifest m;
    m.version = "0.5.34";
    m.macos_pkg = std::move(name);
    m.macos_pkg_sha256 = sha256_hex(package);
    return m;
  }

  Result<fs::path> download(const trust::Manifest& manifest, std::uint64_t cap = kMaxUpdatePackageBytes) {
    return runtime_.run_until_complete(download_update_package(url(), manifest, state_.path(), cap), 60s);
  }

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(server_.port()) + "/ws"; }

  void serve(test::TestHttpResponse response) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
  }

  std::vector<std::string> work_dirs() const {
    return test::names_containing(state_ / "updates", "tarvexo-upd-");
  }

  test::ScopedEnv env_;
  test::TempDir config_;
  test::TempSystemRoot root_;
  test::TempDir state_;
  fs::path record_ = root_.path() / "installer-args";
  std::mutex mutex_;
  test::TestHttpResponse response_;
  // Each answer is served once: moving it out spares a copy of the large bodies.
  test::TestHttpServer server_{[this](const test::TestHttpRequest&) {
    std::lock_guard lock(mutex_);
    return std::exchange(response_, test::TestHttpResponse{404, {}, ""});
  }};
  Runtime runtime_;
};

TEST_F(UpdateDownloadTest, StoresAPrivatePackageAndStartsTheInstaller) {
  const std::string package = "package bytes";
  serve({200, {}, package});
  trust::Manifest manifest = manifest_for(package);
  manifest.macos_pkg_sha256 = ascii_uppercase(manifest.macos_pkg_sha256);
  auto path = download(manifest);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(server_.requests().back().target, "/download/agent.pkg");
  EXPECT_EQ(path->filename(), "agent.pkg");
  const std::string dir_name = path->parent_path().filename().string();
  EXPECT_EQ(dir_name.size(), std::string("tarvexo-upd-").size() + 32);
  EXPECT_EQ(test::file_mode(path->parent_path()), 0700u);
  EXPECT_EQ(test::file_mode(*path), 0600u);
  EXPECT_EQ(test::read_text_file(*path), package);

  ASSERT_TRUE(install_verified_pkg(*path));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(record_); }, 5s, 10ms));
  EXPECT_EQ(test::read_text_file(record_), "-pkg " + path->string() + " -target /\n");
}

TEST_F(UpdateDownloadTest, EachDownloadReplacesTheEarlierWorkDirectory) {
  serve({200, {}, "pkg"});
  auto first = download(manifest_for("pkg"));
  ASSERT_TRUE(first);
  // A link among the earlier entries is removed at most itself, never followed.
  test::TempDir elsewhere;
  test::write_text_file(elsewhere / "keep", "keep");
  fs::create_directory_symlink(elsewhere.path(), state_ / "updates" / "tarvexo-upd-link");
  serve({200, {}, "pkg"});
  auto second = download(manifest_for("pkg"));
  ASSERT_TRUE(second);
  EXPECT_NE(first->parent_path(), second->parent_path());
  EXPECT_FALSE(fs::exists(first->parent_path()));
  EXPECT_TRUE(fs::exists(elsewhere / "keep"));
  EXPECT_EQ(work_dirs().size(), 2u);  // the new one and the untouched link
}

// While an installer started from a work directory runs, a second update neither
// fetches nor removes anything nor starts another installer; once it has ended, the
// next download clears the old directory again.
TEST_F(UpdateDownloadTest, NothingIsFetchedOrRemovedWhileAnInstallerRuns) {
  const fs::path release = root_.path() / "release";
  test::write_waiting_program(root_.path() / "usr/sbin/installer", record_, release);
  // The process table is read where the system root puts it.
  fs::create_directory_symlink("/proc", root_.path() / "proc");
  // However the test ends, the installer does not outlive it.
  struct Release {
    fs::path file;
    ~Release() { test::write_text_file(file, ""); }
  } release_at_end{release};
  serve({200, {}, "pkg"});
  auto first = download(manifest_for("pkg"));
  ASSERT_TRUE(first);
  ASSERT_TRUE(install_verified_pkg(*first));
  ASSERT_TRUE(test::eventually([&] { return fs::exists(record_); }, 5s, 10ms));

  const std::size_t requests = server_.requests().size();
  serve({200, {}, "pkg"});
  auto second = download(manifest_for("pkg"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "an installer is already running");
  EXPECT_EQ(install_verified_pkg(*first).error().message, "an installer is already running");
  EXPECT_EQ(server_.requests().size(), requests);
  EXPECT_EQ(test::read_text_file(*first), "pkg");
  EXPECT_EQ(work_dirs().size(), 1u);

  test::write_text_file(release, "");
  std::optional<Result<fs::path>> third;
  ASSERT_TRUE(test::eventually(
      [&] {
        serve({200, {}, "pkg"});
        third = download(manifest_for("pkg"));
        return static_cast<bool>(*third);
      },
      10s, 50ms))
      << third->error().message;
  EXPECT_FALSE(fs::exists(first->parent_path()));
  EXPECT_EQ(work_dirs(), std::vector<std::string>{(*third)->parent_path().filename().string()});
  EXPECT_EQ(test::read_text_file(record_), "-pkg " + first->string() + " -target /\n");
}

TEST(UpdateInstallerProcesses, PackagesAreTheInstallersPkgArguments) {
  const fs::path installer = "/usr/sbin/installer";
  const auto process = [](std::vector<std::string> argv) {
    platform::ProcessInfo info;
    info.argv = std::move(argv);
    return info;
  };
  const std::vector<platform::ProcessInfo> processes = {
      process({"/usr/sbin/installer", "-pkg", "/u/tarvexo-upd-1/a.pkg", "-target", "/"}),
      process({"/bin/sh", "/usr/sbin/installer", "-pkg", "/u/tarvexo-upd-2/b.pkg", "-target", "/"}),
      process({"/usr/bin/other", "-pkg", "/u/tarvexo-upd-3/c.pkg"}),
      process({"/usr/sbin/installer", "-pkg"}),
      process({"/usr/sbin/installer-helper", "-pkg", "/u/d.pkg"}),
      process({}),
  };
  EXPECT_EQ(packages_being_installed(processes, installer),
            (std::vector<fs::path>{"/u/tarvexo-upd-1/a.pkg", "/u/tarvexo-upd-2/b.pkg"}));
}

TEST_F(UpdateDownloadTest, RefusalsBeforeAnyRequest) {
  serve({200, {}, "pkg"});
  for (std::string_view name : {"a/b.pkg", "a b.pkg", "ağ.pkg", "..\\x", ""}) {
    auto refused = download(manifest_for("pkg", std::string(name)));
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message,
              name.empty() ? "release has no package for this platform" : "bad installer name");
  }
  EXPECT_TRUE(server_.requests().empty());
  auto plain = runtime_.run_until_complete(
      download_update_package("ws://updates.example.com", manifest_for("pkg"), state_.path()), 10s);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message, "insecure update server URL");
}

TEST_F(UpdateDownloadTest, ErrorAnswersAndChangedFiles) {
  serve({404, {}, "missing"});
  auto missing = download(manifest_for("pkg"));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("404"), std::string::npos);
  EXPECT_TRUE(work_dirs().empty());

  serve({200, {}, "pkg"});
  auto path = download(manifest_for("pkg"));
  ASSERT_TRUE(path);
  test::write_text_file(*path, "pkh");
  EXPECT_EQ(install_verified_pkg(*path).error().message, "installer changed after verification");
  fs::remove(*path);
  fs::create_symlink(state_ / "elsewhere.pkg", *path);
  EXPECT_EQ(install_verified_pkg(*path).error().message, "reparse point rejected");
  EXPECT_FALSE(fs::exists(record_));
}

TEST_F(UpdateDownloadTest, InstallerPathOthersCanWriteIsRefused) {
  serve({200, {}, "pkg"});
  auto path = download(manifest_for("pkg"));
  ASSERT_TRUE(path);
  fs::permissions(path->parent_path(), fs::perms(0770));
  EXPECT_EQ(install_verified_pkg(*path).error().message, "installer path is writable by others");
  fs::permissions(path->parent_path(), fs::perms(0700));
  fs::permissions(*path, fs::perms(0602));
  EXPECT_EQ(install_verified_pkg(*path).error().message, "installer path is writable by others");
  EXPECT_FALSE(fs::exists(record_));
}

// The boundary is the same at any cap: a 3 MiB one spares moving 600 MiB through the
// loopback and the hash. The cap the agent uses is the one refused from the headers.
constexpr std::uint64_t kSmallPackageCap = 3 * 1024 * 1024;

TEST_F(UpdateDownloadTest, PackageOfExactlyTheCapIsAccepted) {
  std::string body(kSmallPackageCap, 'x');
  const trust::Manifest exact = manifest_for(body);
  serve({200, {}, std::move(body)});
  auto accepted = download(exact, kSmallPackageCap);
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(fs::file_size(*accepted), kSmallPackageCap);
}

TEST_F(UpdateDownloadTest, OneByteMoreIsRefusedAnnouncedOrCounted) {
  std::string body(kSmallPackageCap + 1, 'x');
  const trust::Manifest over = manifest_for(body);
  test::TestHttpResponse announced{200, {}, body};
  announced.cut_after_headers = true;
  serve(std::move(announced));
  auto refused = download(over, kSmallPackageCap);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "installer too large");

  test::TestHttpResponse counted{200, {}, std::move(body)};
  counted.chunked = true;
  serve(std::move(counted));
  refused = download(over, kSmallPackageCap);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "installer too large");
  EXPECT_TRUE(work_dirs().empty());
}

// The body is moved into the server and out again: no 300 MiB text is copied here.
TEST_F(UpdateDownloadTest, ThreeHundredMebibytesIsTheCapByDefault) {
  static_assert(kMaxUpdatePackageBytes == 300ull * 1024 * 1024);
  test::TestHttpResponse announced{200, {}, std::string(kMaxUpdatePackageBytes + 1, 'x')};
  announced.cut_after_headers = true;
  serve(std::move(announced));
  auto refused = download(manifest_for("any"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "installer too large");
  EXPECT_TRUE(work_dirs().empty());
}

}  // namespace
}  // namespace tarvexo::delivery::update
