#include "inventory/mac_inventory.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "inventory/binary_plist.hpp"
#include "inventory/probe_runner.hpp"
#include "platform/system_values.hpp"
#include "support/fake_commands.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::inventory {
namespace {

namespace fs = std::filesystem;
using test::TempSystemRoot;
using test::write_text_file;

const std::vector<std::string> kReceipts = {"pkgutil", "--pkgs"};
const std::vector<std::string> kBrew = {"brew", "list", "--versions"};
const std::vector<std::string> kIoreg = {"ioreg", "-rd1", "-c", "IOPlatformExpertDevice"};
const std::vector<std::string> kModel = {"sysctl", "-n", "hw.model"};

ProbeOutput exited(std::string out, int code = 0) {
  return {.outcome = ProbeOutcome::exited, .exit_code = code, .stdout_bytes = std::move(out)};
}

std::string xml_plist(std::string_view version, std::string_view identifier) {
  return "<?xml version=\"1.0\"?><plist><dict><key>CFBundleIdentifier</key><string>" +
         std::string(identifier) + "</string><key>CFBundleShortVersionString</key><string>" +
         std::string(version) + "</string></dict></plist>";
}

// A binary property list whose top object is a dictionary of string values; a value
// given in UTF-16 is written as a UTF-16 string object.
struct PlistEntry {
  std::string key;
  std::u16string value;
  bool utf16 = false;
};

void put_marker(std::string& out, unsigned type, std::size_t length) {
  if (length < 15) {
    out += static_cast<char>((type << 4) | length);
  } else {
    out += static_cast<char>((type << 4) | 0xF);
    out += static_cast<char>(0x11);
    out += static_cast<char>(length >> 8);
    out += static_cast<char>(length & 0xFF);
  }
}

std::string binary_plist(const std::vector<PlistEntry>& entries) {
  std::string out(kBinaryPlistMagic);
  std::vector<std::size_t> offsets;
  offsets.push_back(out.size());
  put_marker(out, 0xD, entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) out += static_cast<char>(1 + 2 * i);
  for (std::size_t i = 0; i < entries.size(); ++i) out += static_cast<char>(2 + 2 * i);
  for (const auto& entry : entries) {
    offsets.push_back(out.size());
    put_marker(out, 0x5, entry.key.size());
    out += entry.key;
    offsets.push_back(out.size());
    if (entry.utf16) {
      put_marker(out, 0x6, entry.value.size());
      for (char16_t unit : entry.value) {
        out += static_cast<char>(unit >> 8);
        out += static_cast<char>(unit & 0xFF);
      }
    } else {
      put_marker(out, 0x5, entry.value.size());
      for (char16_t unit : entry.value) out += static_cast<char>(unit);
    }
  }
  const std::size_t table = out.size();
  for (std::size_t offset : offsets) {
    out += static_cast<char>(offset >> 8);
    out += static_cast<char>(offset & 0xFF);
  }
  const auto put64 = [&](std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>(value >> shift);
  };
  out += std::string(6, '\0');
  out += static_cast<char>(2);
  out += static_cast<char>(1);
  put64(offsets.size());
  put64(0);
  put64(table);
  return out;
}

TEST(PlistString, TakesTheFirstStringAfterTheKey) {
  struct Case {
    std::string text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"<key>K</key>\n\t<string> 1.2.3 </string>", "1.2.3"},
      // The element after the key is not checked: the next string is taken.
      {"<key>K</key><true/><key>Other</key><string>next</string>", "next"},
      {"<key>K</key><string>   </string>", std::nullopt},
      {"<key>k</key><string>case</string>", std::nullopt},
      {"<key>K</key><string>unclosed", std::nullopt},
      {"<key>K</key>", std::nullopt},
      {"<key>K</key><string>" + std::string(130, 'v') + "</string>", std::string(120, 'v')},
  };
  for (const auto& c : cases) EXPECT_EQ(read_plist_string(c.text, "K"), c.expected) << c.text;
}

TEST(BinaryPlist, ReadsAsciiAndUtf16Strings) {
  const std::string plist = binary_plist({
      {.key = "CFBundleIdentifier", .value = u"com.example.bin"},
      {.key = "CFBundleShortVersionString", .value = u"2.5 \u00df\U0001F600", .utf16 = true},
      {.key = "Lone", .value = std::u16string(1, u'\xD800'), .utf16 = true},
  });
  EXPECT_EQ(read_binary_plist_string(plist, "CFBundleIdentifier"), "com.example.bin");
  EXPECT_EQ(read_binary_plist_string(plist, "CFBundleShortVersionString"),
            "2.5 \u00df\U0001F600");
  EXPECT_EQ(read_binary_plist_string(plist, "Lone"), "\uFFFD");
  EXPECT_EQ(read_binary_plist_string(plist, "Missing"), std::nullopt);
}

TEST(BinaryPlist, RefusesEveryOffsetOutsideTheFile) {
  const std::string good = binary_plist({{.key = "K", .value = u"v"}});
  ASSERT_EQ(read_binary_plist_string(good, "K"), "v");
  const std::size_t trailer = good.size() - 32;
  auto with = [&](std::size_t at, char byte) {
    std::string bad = good;
    bad[at] = byte;
    return read_binary_plist_string(bad, "K");
  };
  EXPECT_EQ(with(trailer + 6, 0), std::nullopt);           // offset size 0
  EXPECT_EQ(with(trailer + 7, 9), std::nullopt);           // reference size 9
  EXPECT_EQ(with(trailer + 15, 0), std::nullopt);          // no objects
  EXPECT_EQ(with(trailer + 23, 5), std::nullopt);          // top object beyond the count
  EXPECT_EQ(with(trailer + 31, static_cast<char>(0xF0)), std::nullopt);  // table past the end
  EXPECT_EQ(with(trailer + 24, 1), std::nullopt);          // huge table offset
  EXPECT_EQ(with(8, static_cast<char>(0xDF)), std::nullopt);  // dictionary length not an int
  EXPECT_EQ(with(8, static_cast<char>(0xDE)), std::nullopt);  // more references than room
  EXPECT_EQ(with(9, 40), std::nullopt);                    // key reference out of range
  EXPECT_EQ(with(10, 1), "K");                             // a value may be any string object
  EXPECT_EQ(with(11, static_cast<char>(0x5E)), std::nullopt);  // string longer than the file
  EXPECT_EQ(read_binary_plist_string(good.substr(0, good.size() - 1), "K"), std::nullopt);
  EXPECT_EQ(read_binary_plist_string("bplist00", "K"), std::nullopt);
}

TEST(PlatformSerial, PassesOverAnEmptyQuotedValue) {
  EXPECT_EQ(parse_platform_serial("  | \"IOPlatformSerialNumber\" = \"\"\n"
                                  "  | \"IOPlatformSerialNumber\" = \"C02XYZ\"\n"),
            "C02XYZ");
  EXPECT_EQ(parse_platform_serial("\"IOPlatformSerialNumber\" = \" A=B\""), "A");
  EXPECT_EQ(parse_platform_serial("IOPlatformSerialNumber only\n\"x\" = \"y\"\n"), std::nullopt);
}

class AppsTree : public ::testing::Test {
 protected:
  TempSystemRoot root;
  fs::path apps() { return root.path() / "Applications"; }
  void bundle(std::string_view name, std::optional<std::string> plist = std::nullopt) {
    fs::create_directories(apps() / name / "Contents");
    if (plist) write_text_file(apps() / name / "Contents/Info.plist", *plist);
  }
};

TEST_F(AppsTree, BundlesReceiptsAndHomebrewMerged) {
  bundle("Foo.app", xml_plist("1.0", "com.foo"));
  bundle(".app", xml_plist("1", "dot"));
  bundle("Foo.App", xml_plist("1", "upper"));
  bundle("Foo.apps");
  bundle("a.b.app");
  bundle("Bin.app", binary_plist({{.key = "CFBundleShortVersionString", .value = u" 2.5 "}}));
  bundle("\u00c9CLAIR.app", xml_plist("1", "com.eclair"));
  bundle("Long.app", xml_plist("1" + std::string(70, '0') + "a", "com.long"));
  // Same key name, versions that differ only after the cut: both stay.
  bundle("LONG.app", xml_plist("1" + std::string(70, '0') + "b", "com.long2"));
  bundle("Bad.app", "\xff\xfe not utf-8 <key>CFBundleShortVersionString</key><string>9</string>");
  ScopedProbeTable probes({
      {kReceipts, exited("com.apple.pkg.Core\r\n   \n" + std::string(130, 'r') + "\n")},
      {kBrew, exited("foo 1.0\nfoo 2.0\n\u00e9clair 1\nonlyname\nmulti 1.0 2.0\n   \n")},
  });

  const auto list = list_installed_apps();

  auto app = [](std::string name, std::optional<std::string> version, std::string publisher) {
    return InstalledApp{.name = std::move(name), .version = std::move(version),
                        .publisher = std::move(publisher), .install_date = std::nullopt};
  };
  const std::string cut_long = "1" + std::string(63, '0');
  const std::vector<InstalledApp> expected{
      app("a.b", std::nullopt, "macOS App"),
      app("Bad", std::nullopt, "macOS App"),
      app("Bin", "2.5", "macOS App"),
      app("com.apple.pkg.Core", std::nullopt, "Apple pkgutil"),
      app("Foo", "1.0", "com.foo"),
      app("foo", "2.0", "Homebrew"),
      app("Long", cut_long, "com.long"),
      app("LONG", cut_long, "com.long2"),
      app("multi", "1.0", "Homebrew"),
      app("onlyname", std::nullopt, "Homebrew"),
      app(std::string(120, 'r'), std::nullopt, "Apple pkgutil"),
      app("\u00c9CLAIR", "1", "com.eclair"),
  };
  EXPECT_EQ(list, expected);
}

TEST_F(AppsTree, FourThousandBundlesLeaveTheOtherSourcesUnread) {
  fs::create_directories(apps());
  // The name decides what counts as a bundle; plain files are much quicker to remove
  // than thousands of directories.
  for (int i = 0; i < 4005; ++i) write_text_file(apps() / ("A" + std::to_string(i) + ".app"), "");
  ScopedProbeTable probes({{kReceipts, exited("r\n")}, {kBrew, exited("b 1\n")}});
  EXPECT_EQ(list_installed_apps().size(), kMaxInstalledApps);
  EXPECT_TRUE(probes.calls().empty());
}

TEST_F(AppsTree, InventoryFromProbesAndRows) {
  ScopedProbeTable probes({
      {kIoreg, exited("  | \"IOPlatformSerialNumber\" = \"\"\n  | \"IOPlatformSerialNumber\" = \"SN1\"\n")},
      {kModel, exited(" MacBookPro18,3 \n")},
      {kBrew, exited("brewed 1\n", 1)},
  });
  const MacInventory inventory = collect_macos_inventory(InventorySettings{});
  ASSERT_TRUE(inventory.hardware);
  EXPECT_EQ(inventory.hardware->serial, "SN1");
  EXPECT_EQ(inventory.hardware->model, "MacBookPro18,3");
  EXPECT_EQ(inventory.hardware->manufacturer, "Apple Inc.");
  auto release = platform::read_system_value("kern.osrelease");
  if (release) EXPECT_TRUE(inventory.hardware->os_build.has_value());
  ASSERT_TRUE(inventory.security);
  EXPECT_EQ(inventory.security->bitlocker_status, "off");
  EXPECT_EQ(inventory.security->firewall_enabled, false);
  EXPECT_EQ(inventory.security->antivirus, "Apple XProtect");
  EXPECT_EQ(inventory.security->reboot_required, false);
  // The score is the compliance rows' own (the unanswered probes fail the built-in checks).
  EXPECT_FALSE(inventory.sca_checks.empty());
  EXPECT_EQ(inventory.sca_score, sca::compute_sca_score(inventory.sca_checks));
  EXPECT_TRUE(inventory.installed_apps.empty());
  ASSERT_TRUE(inventory.security_snapshot);
  EXPECT_TRUE(inventory.security_snapshot->inventory_hash.has_value());
}

// Homebrew's folder belongs to a user: root runs the program found there only as
// its owner, or itself when nobody else can have changed it.
class HomebrewAsOwner : public AppsTree {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  }
  test::FakeCommandDir fakes;
  fs::path brew() {
    return fakes.add("brew", "echo \"uid $(id -u)\"\necho \"groups $(id -G | tr ' ' _)\"\n");
  }
  std::vector<InstalledApp> run() { return list_installed_apps(); }
  static std::optional<std::string> version_of(const std::vector<InstalledApp>& list,
                                               std::string_view name) {
    for (const auto& app : list) {
      if (app.name == name) return app.version;
    }
    return std::nullopt;
  }
};

TEST_F(HomebrewAsOwner, AUserOwnedProgramRunsAsItsOwner) {
  const fs::path program = brew();
  ASSERT_EQ(::chown(program.c_str(), 54321, 54322), 0);
  ASSERT_EQ(::chmod(fakes.path().c_str(), 0755), 0);
  const auto list = run();
  EXPECT_EQ(version_of(list, "uid"), "54321");
  EXPECT_EQ(version_of(list, "groups"), "54322");
}

TEST_F(HomebrewAsOwner, ARootProgramRunsAsRootOnlyInASafeFolder) {
  brew();
  ASSERT_EQ(::chmod(fakes.path().c_str(), 0755), 0);
  EXPECT_EQ(version_of(run(), "uid"), "0");
  ASSERT_EQ(::chmod(fakes.path().c_str(), 0775), 0);
  EXPECT_TRUE(run().empty());
}

TEST_F(HomebrewAsOwner, TheCheckedFileRunsUnderTheNameItWasFoundBy) {
  // As where the tool's name on PATH is a link into its own folder.
  ASSERT_EQ(::chmod(fakes.path().c_str(), 0755), 0);
  const fs::path home = fakes.path() / "home";
  fs::create_directory(home);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  fs::copy_file(TARVEXO_PRINT_OWN_NAME, home / "brew");
  ASSERT_EQ(::chmod((home / "brew").c_str(), 0755), 0);
  fs::create_symlink(home / "brew", fakes.path() / "brew");
  EXPECT_EQ(version_of(run(), "argv0"), (fakes.path() / "brew").string().substr(0, 64));
}

}  // namespace
}  // namespace tarvexo::inventory
