#include "delivery/software_center_link.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarvexo::delivery {
namespace {

namespace fs = std::filesystem;

class SoftwareCenterLink : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "software-center-url.txt"; }
  std::string stored() const {
    return fs::exists(file()) ? test::read_text_file(file()) : "(none)";
  }
  test::TempDir dir_;
};

TEST_F(SoftwareCenterLink, StoresAValidLinkTrimmedAndReadableByAll) {
  publish_software_center_url(dir_.path(), "  https://apps.example/center/  \n");
  EXPECT_EQ(stored(), "https://apps.example/center/");
  EXPECT_EQ(test::file_mode(file()), 0644u);
  EXPECT_FALSE(fs::exists(dir_ / "software-center-url.txt.tmp"));
}

TEST_F(SoftwareCenterLink, InvalidLinksLeaveTheOldFile) {
  publish_software_center_url(dir_.path(), "https://apps.example/");
  const std::string long_path = "https://apps.example/" + std::string(480, 'p');
  const std::vector<std::string> refused = {"http://apps.example/",
                                            "https://apps .example/",
                                            "https://apps.example/\tx",
                                            "https://apps.example/\x7f",
                                            long_path,
                                            "https://apps.example/" + std::string(280, 'q'),
                                            "https://user@apps.example/",
                                            "https://",
                                            "https:///path",
                                            "HTTPS://apps.example/"};
  ASSERT_EQ(long_path.size(), 501u);
  for (const auto& url : refused) {
    publish_software_center_url(dir_.path(), url);
    EXPECT_EQ(stored(), "https://apps.example/") << url;
  }
}

TEST_F(SoftwareCenterLink, ABlankValueWithdrawsTheLink) {
  publish_software_center_url(dir_.path(), "https://apps.example/");
  publish_software_center_url(dir_.path(), " \t ");
  EXPECT_FALSE(fs::exists(file()));
  publish_software_center_url(dir_.path(), "");
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(SoftwareCenterLink, NothingIsWrittenThroughALink) {
  fs::create_directory(dir_ / "real");
  fs::create_directory_symlink(dir_ / "real", dir_ / "link");
  publish_software_center_url(dir_ / "link", "https://apps.example/");
  EXPECT_TRUE(fs::is_empty(dir_ / "real"));
}

}  // namespace
}  // namespace tarvexo::delivery
