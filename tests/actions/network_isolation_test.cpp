// Network isolation under a temporary system root with a recording fake `pfctl` and a
// name lookup answered by the test: the anchor rules, the pf.conf references, the
// `isolated` setting, and lifting again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "actions/network_isolation.hpp"
#include "host/machine_settings.hpp"
#include "foundation/text.hpp"
#include "host/files.hpp"
#include "support/fake_pfctl.hpp"
#include "support/file_size_limit.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarvexo::actions {
namespace {

namespace fs = std::filesystem;
namespace ip = boost::asio::ip;

constexpr std::string_view kPfConfStart = "scrub-anchor \"com.apple/*\"\n";
const std::string kAnchorLine = "anchor \"tarvexo_isolate\"";
const std::string kLoadLine = "load anchor \"tarvexo_isolate\" from \"/etc/pf.anchors/tarvexo_isolate\"";
const std::string kReloadCall = "[-f][/etc/pf.conf]";
const std::string kLoadCall = "[-a][tarvexo_isolate][-f][/etc/pf.anchors/tarvexo_isolate]";

class NetworkIsolation : public ::testing::Test {
 protected:
  NetworkIsolation() {
    env_.set("HOME", home_.path().string()).set("TARVEXO_CONFIG_DIR", (home_ / "config").string());
    test::write_text_file(pf_conf(), kPfConfStart);
    fs::create_directories(root_.path() / "etc/pf.anchors");
    test::write_text_file(root_.path() / "etc/resolv.conf", "nameserver 192.168.1.1\n");
  }

  fs::path pf_conf() const { return root_.path() / "etc/pf.conf"; }
  fs::path anchor_file() const { return root_.path() / "etc/pf.anchors/tarvexo_isolate"; }

  // Every name the test knows resolves to its addresses; others to nothing.
  ActionResult isolate(const std::string& portal, bool on, std::string signalling = "wss://signal.example") {
    IsolationEnvironment environment{std::move(signalling), [this](const std::string& host) {
                                       looked_up_.push_back(host);
                                       auto found = names_.find(host);
                                       return found == names_.end() ? std::vector<ip::address>{} : found->second;
                                     }};
    return set_network_isolation_with(portal, on, environment);
  }

  test::TempSystemRoot root_;
  test::TempDir home_;
  test::FakeCommandDir fakes_;
  test::FakePfctl pfctl_{fakes_};
  test::CleanDirectoryEnv env_;
  std::map<std::string, std::vector<ip::address>> names_;
  std::vector<std::string> looked_up_;
};

TEST_F(NetworkIsolation, WorkedAnchorAndPfConfReferences) {
  names_["portal.example"] = {ip::make_address("203.0.113.10")};
  names_["signal.example"] = {ip::make_address("203.0.113.10")};
  EXPECT_EQ(isolate("https://portal.example", true), (ActionResult{true, std::string(kIsolatedText)}));
  EXPECT_EQ(test::read_text_file(anchor_file()),
            "pass quick on lo0 all\n"
            "pass quick proto udp to any port { 67, 68 }\n"
            "pass quick proto udp to 192.168.1.1 port 53\n"
            "pass quick proto tcp to 192.168.1.1 port 53\n"
            "pass out quick to 203.0.113.10\n"
            "pass in quick from 203.0.113.10\n"
            "block drop quick all\n");
  EXPECT_EQ(test::read_text_file(pf_conf()), std::string(kPfConfStart) + kAnchorLine + "\n" + kLoadLine + "\n");
  EXPECT_EQ(pfctl_.calls(), (std::vector<std::string>{kReloadCall, kLoadCall, "[-e]"}));
  EXPECT_EQ(read_machine_setting(machine_setting::isolated), "1");
}

TEST_F(NetworkIsolation, ControlAddressesAreUsableTextsInTextOrder) {
  names_["portal.example"] = {ip::make_address("9.9.9.9"), ip::make_address("10.0.0.2"), ip::make_address("::1"),
                              ip::make_address("224.0.0.1"), ip::make_address("2001:0db8:0:0::7")};
  // A bracketed literal with user information, port and path is used unresolved.
  ASSERT_TRUE(isolate("https://portal.example", true, "wss://user:pw@[2001:db8::1]:8443/x").ok);
  const std::string rules = test::read_text_file(anchor_file());
  EXPECT_NE(rules.find("pass out quick to 10.0.0.2\npass in quick from 10.0.0.2\n"
                       "pass out quick to 2001:db8::1\npass in quick from 2001:db8::1\n"
                       "pass out quick to 2001:db8::7\npass in quick from 2001:db8::7\n"
                       "pass out quick to 9.9.9.9\npass in quick from 9.9.9.9\nblock drop quick all\n"),
            std::string::npos)
      << rules;
  EXPECT_EQ(rules.find(" ::1\n"), std::string::npos);
  EXPECT_EQ(rules.find("224.0.0.1"), std::string::npos);
  EXPECT_EQ(looked_up_, std::vector<std::string>{"portal.example"});
}

TEST_F(NetworkIsolation, LoopbackOnlyHostsAreRefusedAndNothingIsWritten) {
  names_["portal.example"] = {ip::make_address("127.0.0.1"), ip::make_address("::1")};
  EXPECT_EQ(isolate("https://portal.example", true, "wss://127.0.0.1:9/"),
            (ActionResult{false, std::string(kNoControlAddressText)}));
  EXPECT_FALSE(fs::exists(anchor_file()));
  EXPECT_EQ(test::read_text_file(pf_conf()), kPfConfStart);
  EXPECT_TRUE(pfctl_.calls().empty());
  EXPECT_EQ(read_machine_setting(machine_setting::isolated), std::nullopt);
}

TEST_F(NetworkIsolation, ResolversFromBothFiles) {
  struct Case {
    std::string systemd;
    std::string etc;
    std::string dns_lines;
  };
  const std::string any = "pass quick proto udp to any port 53\npass quick proto tcp to any port 53\n";
  const std::vector<Case> cases = {
      {"", "nameserver fe80::1%en0\n", "pass quick proto udp to fe80::1 port 53\npass quick proto tcp to fe80::1 port 53\n"},
      {"", "nameserver 127.0.0.53\n", any},
      {"", "nameserver ::1\nnameserver 0.0.0.0\nnameserver 224.0.0.251\n", any},
      {"", "Nameserver 1.1.1.1\nnameserver\nnameserver 1.1.1.1.1\n", any},
      {"", "", any},
      {"nameserver 1.1.1.1 # first\r\n#nameserver 8.8.8.8\n", "nameserver\t8.8.4.4\nnameserver 1.1.1.1\n",
       "pass quick proto udp to 1.1.1.1 port 53\npass quick proto tcp to 1.1.1.1 port 53\n"
       "pass quick proto udp to 8.8.4.4 port 53\npass quick proto tcp to 8.8.4.4 port 53\n"},
  };
  names_["portal.example"] = {ip::make_address("203.0.113.10")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.systemd + "|" + c.etc);
    test::write_text_file(root_.path() / "run/systemd/resolve/resolv.conf", c.systemd);
    test::write_text_file(root_.path() / "etc/resolv.conf", c.etc);
    ASSERT_TRUE(isolate("https://portal.example", true).ok);
    EXPECT_EQ(test::read_text_file(anchor_file()),
              "pass quick on lo0 all\npass quick proto udp to any port { 67, 68 }\n" + c.dns_lines +
                  "pass out quick to 203.0.113.10\npass in quick from 203.0.113.10\nblock drop quick all\n");
  }
}

TEST_F(NetworkIsolation, PfConfReferencesAreWholeLines) {
  struct Case {
    std::string before;
    std::string after;
  };
  const std::string both = kAnchorLine + "\n" + kLoadLine + "\n";
  const std::vector<Case> cases = {
      {"pass all", "pass all\n" + both},
      {"", "\n" + both},
      {"# " + kAnchorLine + "\n#" + kLoadLine + "\n", "# " + kAnchorLine + "\n#" + kLoadLine + "\n" + both},
      {kAnchorLine + "x\n", kAnchorLine + "x\n" + both},
      {kLoadLine + "\n", kLoadLine + "\n" + kAnchorLine + "\n"},
  };
  names_["portal.example"] = {ip::make_address("203.0.113.10")};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    test::write_text_file(pf_conf(), c.before);
    ASSERT_TRUE(isolate("https://portal.example", true).ok);
    EXPECT_EQ(test::read_text_file(pf_conf()), c.after);
  }

  // Complete, with comments and blanks around the lines: neither rewritten nor reloaded.
  const std::string complete = "  " + kAnchorLine + "  # isolation\n\t" + kLoadLine;
  test::write_text_file(pf_conf(), complete);
  const auto calls_before = pfctl_.calls().size();
  ASSERT_TRUE(isolate("https://portal.example", true).ok);
  EXPECT_EQ(test::read_text_file(pf_conf()), complete);
  const auto calls = pfctl_.calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<long>(calls_before), calls.end()),
            (std::vector<std::string>{kLoadCall, "[-e]"}));
}

TEST_F(NetworkIsolation, WithoutPfConfReferenceNothingIsLoaded) {
  names_["portal.example"] = {ip::make_address("203.0.113.10")};
  ASSERT_TRUE(write_machine_settings({{machine_setting::isolated, "0"}}));
  fs::remove(pf_conf());
  EXPECT_EQ(isolate("https://portal.example", true), (ActionResult{false, std::string(kAnchorLoadFailedText)}));
  EXPECT_TRUE(pfctl_.calls().empty());
  EXPECT_EQ(read_machine_setting(machine_setting::isolated), "0");
}

TEST_F(NetworkIsolation, FailedLoadLeavesTheSetting) {
  names_["portal.example"] = {ip::make_address("203.0.113.10")};
  test::write_text_file(pf_conf(), kAnchorLine + "\n" + kLoadLine + "\n");
  pfctl_.set_exit_status(1);
  EXPECT_EQ(isolate("https://portal.example", true), (ActionResult{false, std::string(kAnchorLoadFailedText)}));
  EXPECT_EQ(pfctl_.calls(), (std::vector<std::string>{kLoadCall, "[-e]"}));
  EXPECT_EQ(read_machine_setting(machine_setting::isolated), std::nullopt);

  fs::remove(anchor_file());
  fs::create_directory(anchor_file());
  EXPECT_EQ(isolate("https://portal.example", true), (ActionResult{false, std::string(kAnchorWriteFailedText)}));
}

// The packet filter's files are replaced whole: each keeps the owner and mode it had,
// and no temporary file stays beside it.
TEST_F(NetworkIsolation, PfFilesAreReplacedKeepingTheirOwnerAndMode) {
  names_["portal.example"] = {ip::make_address("203.0.113.10")};
  test::write_text_file(anchor_file(), "old rules\n");
  fs::permissions(pf_conf(), fs::perms(0640));
  fs::permissions(anchor_file(), fs::perms(0604));
  FileOwner owner{::geteuid(), ::getegid()};
  if (::geteuid() == 0) {
    owner = FileOwner{4321, 4322};
    for (const fs::path& file : {pf_conf(), anchor_file()}) {
      ASSERT_EQ(::chown(file.c_str(), owner.uid, owner.gid), 0);
    }
  }
  ASSERT_TRUE(isolate("https://portal.example", true).ok);
  EXPECT_EQ(test::read_text_file(pf_conf()), std::string(kPfConfStart) + kAnchorLine + "\n" + kLoadLine + "\n");
  const std::pair<fs::path, unsigned> kept[] = {{pf_conf(), 0640u}, {anchor_file(), 0604u}};
  for (const auto& [file, mode] : kept) {
    SCOPED_TRACE(file.string());
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode);
    EXPECT_EQ(info.st_uid, owner.uid);
    EXPECT_EQ(info.st_gid, owner.gid);
  }
  EXPECT_TRUE(test::names_containing(root_.path() / "etc", ".tmp.").empty());
  EXPECT_TRUE(test::names_containing(root_.path() / "etc/pf.anchors", ".tmp.").empty());
}

// A pf.conf write that fails halfway (at a file-size limit here, as at a full disk)
// leaves the old pf.conf whole and not reloaded, and the isolation is refused.
TEST_F(NetworkIsolation, APfConfWriteThatFailsHalfwayLeavesItWhole) {
  names_["portal.example"] = {ip::make_address("203.0.113.10")};
  std::string old_text(kPfConfStart);
  while (old_text.size() < 64 * 1024) old_text += "# a rule set of its own, kept as it is\n";
  test::write_text_file(pf_conf(), old_text);
  {
    test::FileSizeLimit limit(16 * 1024);
    EXPECT_EQ(isolate("https://portal.example", true), (ActionResult{false, std::string(kAnchorLoadFailedText)}));
  }
  const std::string after = test::read_text_file(pf_conf());
  EXPECT_EQ(after.size(), old_text.size());
  EXPECT_TRUE(after == old_text);
  EXPECT_TRUE(pfctl_.calls().empty());
  EXPECT_TRUE(test::names_containing(root_.path() / "etc", ".tmp.").empty());
}

TEST_F(NetworkIsolation, LiftingFlushesAndEmptiesTheAnchor) {
  names_["portal.example"] = {ip::make_address("203.0.113.10")};
  ASSERT_TRUE(isolate("https://portal.example", true).ok);
  EXPECT_EQ(isolate("https://portal.example", false), (ActionResult{true, std::string(kLiftedText)}));
  EXPECT_EQ(pfctl_.calls().back(), "[-a][tarvexo_isolate][-F][all]");
  EXPECT_EQ(test::read_text_file(anchor_file()), "");
  EXPECT_EQ(test::read_text_file(pf_conf()), std::string(kPfConfStart) + kAnchorLine + "\n" + kLoadLine + "\n");
  EXPECT_EQ(read_machine_setting(machine_setting::isolated), "0");

  // An anchor that cannot be emptied would isolate again at the next reload.
  fs::remove(anchor_file());
  fs::create_directory(anchor_file());
  EXPECT_EQ(isolate("https://portal.example", false), (ActionResult{false, std::string(kAnchorWriteFailedText)}));
}

TEST(NetworkIsolationLift, AnswersOkWithoutPfctl) {
  test::TempSystemRoot root;
  test::TempDir home;
  test::CleanDirectoryEnv env;
  env.set("HOME", home.path().string()).set("PATH", (home / "empty").string());
  const IsolationEnvironment environment{"wss://signal.example", [](const std::string&) {
                                           return std::vector<ip::address>{};
                                         }};
  EXPECT_EQ(set_network_isolation_with("https://portal.example", false, environment),
            (ActionResult{true, std::string(kLiftedText)}));
  EXPECT_FALSE(fs::exists(root.path() / "etc/pf.anchors/tarvexo_isolate"));
  EXPECT_EQ(read_machine_setting(machine_setting::isolated), "0");
}

TEST(HostFromUrl, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://portal.example/api", "portal.example"},
      {"  https://Portal.Example:8443  ", "Portal.Example"},
      {"portal.example:443", "portal.example"},
      {"https://user:pw@host.example:1/x@y", "host.example"},
      {"https://[2001:db8::1]:8443/x", "2001:db8::1"},
      {"wss://[fe80::1%25en0]/", "fe80::1"},
      {"wss://user@signal.example/ws", "signal.example"},
      {"wss://a.example://b.example/", "a.example"},
      {"https://[2001:db8::1", std::nullopt},
      {"https://exa mple.com", std::nullopt},
      {"https://", std::nullopt},
      {"https:///x", std::nullopt},
      {"   ", std::nullopt},
      {"https://user@:80", std::nullopt},
      {"https://[]:1", std::nullopt},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(host_from_url(url), host) << url;
}

TEST(ControlHosts, BuiltInHostsJoinOnlyWhenNamedOrAlone) {
  const std::string signalling(built_in_control_hosts()[0]);
  const std::string portal(built_in_control_hosts()[1]);
  EXPECT_EQ(control_hosts("https://a.example", "wss://b.example"), (std::vector<std::string>{"a.example", "b.example"}));
  EXPECT_EQ(control_hosts("https://a.example", "wss://A.EXAMPLE"), (std::vector<std::string>{"a.example"}));
  EXPECT_EQ(control_hosts("", ""), (std::vector<std::string>{signalling, portal}));
  const std::string upper_portal = ascii_uppercase(portal);
  EXPECT_EQ(control_hosts("https://" + upper_portal, "wss://b.example"),
            (std::vector<std::string>{upper_portal, "b.example", signalling}));
  EXPECT_EQ(control_hosts("https://a.example", "wss://" + signalling),
            (std::vector<std::string>{"a.example", signalling, portal}));

  std::vector<std::string> hosts;
  push_unique_host(hosts, "Host.Example");
  push_unique_host(hosts, "host.example");
  push_unique_host(hosts, "host.example.");
  EXPECT_EQ(hosts, (std::vector<std::string>{"Host.Example", "host.example."}));
}

}  // namespace
}  // namespace tarvexo::actions
