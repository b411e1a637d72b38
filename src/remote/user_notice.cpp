#include "remote/user_notice.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <system_error>
#include <thread>
#include <utility>

#include "host/child_reaper.hpp"
#include "host/command_runner.hpp"
#include "foundation/encoding.hpp"
#include "host/files.hpp"
#include "foundation/text.hpp"
#include "platform/console_session.hpp"
#include "platform/descriptors.hpp"
#include "platform/process_spawn.hpp"
#include "platform/system_root.hpp"

namespace tarvexo::remote {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kDefaultTitle = "BT Bilgilendirme";
constexpr std::string_view kDefaultBrand = "Tarvexo";
constexpr std::string_view kDefaultActionLabel = "Durum Sayfasını Aç";
constexpr std::string_view kHttpsPrefix = "https://";

constexpr std::string_view kEmptyNotice = "Duyuru içeriği boş veya geçersiz.";
constexpr std::string_view kExpired = "Duyuru geçerlilik süresi dolduğu için gösterilmedi.";
constexpr std::string_view kConsoleUnreadable = "Konsol oturumu okunamadı.";
constexpr std::string_view kNoSession = "Etkin macOS masaüstü kullanıcısı bulunamadı.";
constexpr std::string_view kCardShown = "macOS kurumsal bildirim kartı gösterildi.";
constexpr std::string_view kAcknowledged = "Kullanıcı bildirimi okudu ve onayladı (1/1 oturum).";
constexpr std::string_view kTimedOut = "Kullanıcı onay süresi içinde yanıt vermedi (zaman aşımı).";
constexpr std::string_view kScriptFailed = "macOS masaüstü bildirimi gönderilemedi.";
constexpr std::string_view kScriptShown = "macOS masaüstü bildirimi gösterildi.";
constexpr std::string_view kSerialisationFailed =
    R"({"state":"failed","sessions":0,"acked_sessions":0,"users":[],"message":"Serileştirme hatası."})";

constexpr std::string_view kCardArgument = "--show-notice-card";
constexpr std::string_view kCardName = "tarvexo-remote";
constexpr std::string_view kAppCardPath = "/Applications/Tarvexo Remote.app/Contents/MacOS/tarvexo-remote";
constexpr std::string_view kLocalCardPath = "/usr/local/bin/tarvexo-remote";
constexpr std::string_view kLaunchctlPath = "/bin/launchctl";
constexpr std::string_view kOsascriptPath = "/usr/bin/osascript";
constexpr std::string_view kStatPath = "/usr/bin/stat";
constexpr std::string_view kTitleVariable = "TARVEXO_NOTICE_TITLE";
constexpr std::string_view kBodyVariable = "TARVEXO_NOTICE_BODY";
constexpr std::string_view kGaveUp = "gave up:true";

// Limits the agent adds to programs the notice runs: `stat` answers at once, and a
// script outlives the alert's own give-up time only when it hangs.
constexpr std::uint64_t kStatLimitSecs = 10;
constexpr std::uint64_t kScriptSlackSecs = 60;
// A card that does not read its input must not hold the agent.
constexpr auto kCardInputTimeout = 5s;

struct SeverityWords {
  NoticeSeverity severity;
  std::string_view payload_word;
  std::string_view title_prefix;
  std::string_view alert_type;
};

constexpr std::array<SeverityWords, 3> kSeverityWords{{
    {NoticeSeverity::info, "info", "BİLGİ", "informational"},
    {NoticeSeverity::warning, "warning", "UYARI", "warning"},
    {NoticeSeverity::critical, "critical", "ACİL", "critical"},
}};

const SeverityWords& words_of(NoticeSeverity severity) {
  for (const auto& words : kSeverityWords) {
    if (words.severity == severity) return words;
  }
  return kSeverityWords[0];
}

struct SeverityName {
  std::string_view name;
  NoticeSeverity severity;
};

constexpr std::array<SeverityName, 5> kSeverityNames{{
    {"warn", NoticeSeverity::warning},
    {"warning", NoticeSeverity::warning},
    {"error", NoticeSeverity::critical},
    {"urgent", NoticeSeverity::critical},
    {"critical", NoticeSeverity::critical},
}};

// --- reading the request ----------------------------------------------------------

std::string cleaned_or(std::string_view text, std::size_t max_chars, std::string_view fallback) {
  std::string cleaned = sanitize_notice_text(text, max_chars, false);
  return cleaned.empty() ? std::string(fallback) : cleaned;
}

std::optional<std::string> read_brand_color(std::string_view raw) {
  const std::string_view color = trim(raw);
  if (color.size() != 7 || color[0] != '#' || !std::ranges::all_of(color.substr(1), is_hex_digit))
    return std::nullopt;
  return ascii_lowercase(color);
}

std::optional<std::string> read_brand_logo(std::string_view raw) {
  const std::string_view text = trim(raw);
  if (text.empty() || text.size() > kMaxBrandLogoBase64Bytes) return std::nullopt;
  auto decoded = base64_decode(text, Base64Padding::required);
  if (!decoded || decoded->size() < kMinBrandLogoBytes || decoded->size() > kMaxBrandLogoBytes)
    return std::nullopt;
  return std::string(text);
}

bool has_blank_or_control(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t length = 0;
    const char32_t c = decode_scalar(text.substr(at), length);
    if (is_white_space_scalar(c) || is_control_scalar(c)) return true;
    at += length;
  }
  return false;
}

std::optional<std::string> read_action_url(std::string_view raw) {
  const std::string_view url = trim(raw);
  if (url.size() <= kHttpsPrefix.size() || url.size() > kMaxActionUrlBytes ||
      !url.starts_with(kHttpsPrefix) || has_blank_or_control(url)) {
    return std::nullopt;
  }
  return std::string(url);
}

NoticeSeverity read_severity(std::string_view raw) {
  const std::string word = ascii_lowercase(trim(raw));
  for (const auto& [name, severity] : kSeverityNames) {
    if (name == word) return severity;
  }
  return NoticeSeverity::info;
}

std::uint32_t read_ack_timeout(const json::Value* value) {
  if (value == nullptr || !value->is_number_integer()) return kDefaultAckTimeoutSecs;
  if (value->is_number_unsigned()) {
    return static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(value->get<std::uint64_t>(), kMinAckTimeoutSecs, kMaxAckTimeoutSecs));
  }
  const std::int64_t secs = value->get<std::int64_t>();
  if (secs < 0) return kDefaultAckTimeoutSecs;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(secs, kMinAckTimeoutSecs, kMaxAckTimeoutSecs));
}

std::optional<std::int64_t> read_expiry(const json::Value* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const std::uint64_t secs = value->get<std::uint64_t>();
    if (!std::in_range<std::int64_t>(secs)) return std::nullopt;
    return static_cast<std::int64_t>(secs);
  }
  return value->get<std::int64_t>();
}

// --- results ----------------------------------------------------------------------

NoticeResult result_of(std::string_view state, bool ok, std::string_view message, std::uint32_t sessions = 0,
                       std::vector<std::string> users = {}) {
  return NoticeResult{std::string(state), sessions, 0, std::move(users), std::string(message), ok};
}

NoticeResult acknowledged(std::vector<std::string> users) {
  NoticeResult result = result_of("acknowledged", true, kAcknowledged, 1, std::move(users));
  result.acked_sessions = 1;
  return result;
}

NoticeResult timed_out(std::vector<std::string> users) {
  return result_of("timed_out", true, kTimedOut, 1, std::move(users));
}

// --- the console user ---------------------------------------------------------------

struct ConsoleUser {
  std::string uid_text;
  std::vector<std::string> users;
};

std::optional<ConsoleUser> parse_console_owner(std::string_view raw) {
  const std::string decoded = decode_utf8_lossy(raw);
  const std::string_view text = trim(decoded);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view uid = text.substr(0, colon);
  const std::string_view name = text.substr(colon + 1);
  const auto number = parse_unsigned_decimal<std::uint32_t>(uid);
  if (!number || *number == 0) return std::nullopt;
  if (name.empty() || name == "loginwindow" || name == "root" || name.starts_with('_')) return std::nullopt;
  ConsoleUser user{std::string(uid), {}};
  if (std::string cleaned = sanitize_notice_text(name, kMaxConsoleUserChars, false); !cleaned.empty()) {
    user.users.push_back(std::move(cleaned));
  }
  return user;
}

// A program run in the console user's session: through `launchctl asuser` when the
// agent is root, directly otherwise.
struct Invocation {
  std::string program;
  std::vector<std::string> args;
};

Invocation in_user_session(const ConsoleUser& user, bool as_root, std::string program,
                           std::vector<std::string> args) {
  if (!as_root) return Invocation{std::move(program), std::move(args)};
  std::vector<std::string> wrapped{"asuser", user.uid_text, std::move(program)};
  wrapped.insert(wrapped.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  return Invocation{platform::system_path(kLaunchctlPath).string(), std::move(wrapped)};
}

// --- choosing the card application ------------------------------------------------

bool is_within(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

// The candidate runs as root in the user's session: only a regular file that no one
// but root can have put or changed there is taken. Its folders are checked up to the
// system root (a candidate outside it, up to "/"); none on the way may be a link.
bool is_trusted_card(const fs::path& path, const fs::path& trusted_root) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec) || path_has_symlink_component(path)) return false;
  const fs::path stop = is_within(path, trusted_root) ? trusted_root : path.root_path();
  for (fs::path at = path;; at = at.parent_path()) {
    struct stat info {};
    if (::lstat(at.c_str(), &info) != 0) return false;
    if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
    if (at == stop || at.parent_path() == at || at.parent_path().empty()) return true;
  }
}

std::optional<fs::path> choose_card(const NoticeEnvironment& environment) {
  const fs::path root = environment.trusted_root();
  for (const fs::path& candidate : environment.card_candidates()) {
    if (is_trusted_card(candidate, root)) return candidate;
  }
  return std::nullopt;
}

// --- showing the card ----------------------------------------------------------------

struct CardProcess {
  pid_t pid = -1;
  UniqueFd input;
  UniqueFd output;
};

std::optional<CardProcess> start_card(const Invocation& invocation) {
  auto input = platform::open_socket_pair(AF_UNIX, SOCK_STREAM);
  if (!input) return std::nullopt;
  UniqueFd input_ours = std::move(input->read_end);
  UniqueFd input_theirs = std::move(input->write_end);
  auto output = platform::open_pipe();
  if (!output) return std::nullopt;
  UniqueFd output_ours = std::move(output->read_end);
  UniqueFd output_theirs = std::move(output->write_end);
  platform::SpawnRequest request;
  request.program = invocation.program;
  request.args = invocation.args;
  request.stdin_fd = input_theirs.get();
  request.stdout_fd = output_theirs.get();
  auto pid = platform::spawn_process(request);
  if (!pid) return std::nullopt;
  const int flags = ::fcntl(output_ours.get(), F_GETFL);
  if (flags >= 0) ::fcntl(output_ours.get(), F_SETFL, flags | O_NONBLOCK);
  return CardProcess{*pid, std::move(input_ours), std::move(output_ours)};
}

// The payload goes through a socket, so a card that closed its input ends the write
// with an error instead of a signal; a card that does not read is given up on.
void send_card_input(CardProcess& card, std::string_view payload) {
  const timeval limit{std::chrono::duration_cast<std::chrono::seconds>(kCardInputTimeout).count(), 0};
  ::setsockopt(card.input.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
#ifdef SO_NOSIGPIPE
  const int on = 1;
  ::setsockopt(card.input.get(), SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  while (!payload.empty()) {
#ifdef MSG_NOSIGNAL
    const ssize_t n = ::send(card.input.get(), payload.data(), payload.size(), MSG_NOSIGNAL);
#else
    const ssize_t n = ::send(card.input.get(), payload.data(), payload.size(), 0);
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    payload.remove_prefix(static_cast<std::size_t>(n));
  }
  card.input.close();
}

// Keeps the first kMaxCardOutputBytes of what the card printed and drops the rest, so
// a chatty card never blocks on a full pipe; a few reads per look, so one that never
// stops printing cannot hold the deadline off either.
void drain_card_output(CardProcess& card, std::string& kept) {
  constexpr int kReadsPerLook = 16;
  char buffer[4096];
  for (int reads = 0; reads < kReadsPerLook && card.output.is_open(); ++reads) {
    const ssize_t n = ::read(card.output.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) card.output.close();
      return;
    }
    const std::size_t room = kMaxCardOutputBytes - std::min(kept.size(), kMaxCardOutputBytes);
    kept.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  }
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

enum class Look { running, exited_ok, exited_other, failed };

Look look_at_card(pid_t pid) {
  while (true) {
    int status = 0;
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited < 0 && errno == EINTR) continue;
    if (waited < 0) return Look::failed;
    if (waited == 0) return Look::running;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? Look::exited_ok : Look::exited_other;
  }
}

// Without acknowledgement: a card still running after the short wait is showing the
// notice; the agent's reaper collects it later.
std::optional<NoticeResult> leave_card_running(CardProcess& card, const NoticeEnvironment& environment,
                                               const ConsoleUser& user) {
  card.output.close();
  environment.sleep(environment.unacked_wait);
  if (look_at_card(card.pid) != Look::running) return std::nullopt;
  // When the reaper cannot take it, the card is left unreaped until the agent ends;
  // the notice is on screen all the same.
  (void)child_reaper().adopt(card.pid);
  return result_of("shown", true, kCardShown, 1, user.users);
}

std::optional<NoticeResult> wait_for_acknowledgement(CardProcess& card, const NoticeRequest& request,
                                                     const NoticeEnvironment& environment,
                                                     const ConsoleUser& user) {
  const auto deadline =
      environment.monotonic_now() + std::chrono::seconds(request.ack_timeout_secs) + environment.ack_grace;
  std::string output;
  while (true) {
    drain_card_output(card, output);
    switch (look_at_card(card.pid)) {
      case Look::failed:
        return timed_out(user.users);
      case Look::exited_other:
        return std::nullopt;
      case Look::exited_ok:
        drain_card_output(card, output);
        switch (parse_notice_card_output(output)) {
          case CardOutcome::acknowledged:
            return acknowledged(user.users);
          case CardOutcome::shown:
            return result_of("shown", true, kCardShown, 1, user.users);
          case CardOutcome::timed_out:
            return timed_out(user.users);
          case CardOutcome::unknown:
            return std::nullopt;
        }
        return std::nullopt;
      case Look::running:
        break;
    }
    if (environment.monotonic_now() >= deadline) {
      ::kill(card.pid, SIGKILL);
      reap(card.pid);
      return timed_out(user.users);
    }
    environment.sleep(environment.poll_interval);
  }
}

// The card's answer, or none when the script fallback has to show the notice.
std::optional<NoticeResult> show_card(const fs::path& card_path, const NoticeRequest& request,
                                      const NoticeEnvironment& environment, const ConsoleUser& user,
                                      bool as_root) {
  const Invocation invocation =
      in_user_session(user, as_root, card_path.string(), {std::string(kCardArgument)});
  auto card = start_card(invocation);
  if (!card) return std::nullopt;
  send_card_input(*card, json::write_compact(build_notice_card_payload(request)));
  if (!request.require_ack) return leave_card_running(*card, environment, user);
  return wait_for_acknowledgement(*card, request, environment, user);
}

// --- the script fallback ----------------------------------------------------------

std::string notice_script(const NoticeRequest& request) {
  if (!request.require_ack) {
    return R"(display notification (system attribute "TARVEXO_NOTICE_BODY") with title (system attribute "TARVEXO_NOTICE_TITLE"))";
  }
  return R"(display alert (system attribute "TARVEXO_NOTICE_TITLE") message (system attribute "TARVEXO_NOTICE_BODY") as )" +
         std::string(words_of(request.severity).alert_type) +
         R"( buttons {"Okudum"} default button "Okudum" giving up after )" +
         std::to_string(request.ack_timeout_secs);
}

std::string notice_script_title(const NoticeRequest& request) {
  return "[" + std::string(words_of(request.severity).title_prefix) + "] " + request.brand_name + " — " +
         request.title;
}

NoticeResult show_by_script(const NoticeRequest& request, const ConsoleUser& user, bool as_root) {
  const Invocation invocation = in_user_session(user, as_root, platform::system_path(kOsascriptPath).string(),
                                                {"-e", notice_script(request)});
  Command command;
  command.program = invocation.program;
  command.args = invocation.args;
  command.environment = {{std::string(kTitleVariable), notice_script_title(request)},
                         {std::string(kBodyVariable), notice_script_body(request)}};
  const std::uint64_t limit = (request.require_ack ? request.ack_timeout_secs : 0) + kScriptSlackSecs;
  const CapturedOutput output = run_command_capturing_output(command, limit, kMaxCardOutputBytes);
  if (!output.exited_normally || output.exit_code != 0)
    return result_of("failed", false, kScriptFailed, 1, user.users);
  if (!request.require_ack) return result_of("shown", true, kScriptShown, 1, user.users);
  if (decode_utf8_lossy(output.stdout_bytes).find(kGaveUp) != std::string::npos) return timed_out(user.users);
  return acknowledged(user.users);
}

NoticeResult show_notice(const std::optional<json::Value>& payload, const NoticeEnvironment& environment) {
  const std::int64_t now = environment.unix_now();
  const std::optional<NoticeRequest> request = read_notice_request(payload);
  if (!request) return result_of("failed", false, kEmptyNotice);
  if (request->expires_at && now > *request->expires_at) return result_of("expired", true, kExpired);

  const std::optional<std::string> owner = environment.console_user();
  if (!owner) return result_of("failed", false, kConsoleUnreadable);
  const std::optional<ConsoleUser> user = parse_console_owner(*owner);
  if (!user) return result_of("no_session", true, kNoSession);
  const bool as_root = environment.effective_uid() == 0;

  if (auto card = choose_card(environment)) {
    if (auto shown = show_card(*card, *request, environment, *user, as_root)) return std::move(*shown);
  }
  return show_by_script(*request, *user, as_root);
}

std::optional<std::string> read_console_owner() {
  Command command;
  command.program = platform::system_path(kStatPath).string();
  command.args = platform::console_owner_stat_arguments();
  CapturedOutput output = run_command_capturing_output(command, kStatLimitSecs, kMaxCardOutputBytes);
  // A start failure is the one outcome with neither an exit nor output.
  if (!output.exited_normally && !output.timed_out && output.stdout_bytes.empty()) return std::nullopt;
  return std::move(output.stdout_bytes);
}

std::vector<fs::path> default_card_candidates() {
  std::vector<fs::path> candidates;
  if (auto own = platform::own_executable_path(); own && own->has_parent_path()) {
    candidates.push_back(own->parent_path() / kCardName);
  }
  candidates.push_back(platform::system_path(kAppCardPath));
  candidates.push_back(platform::system_path(kLocalCardPath));
  return candidates;
}

std::int64_t system_unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

}  // namespace

NoticeEnvironment default_notice_environment() {
  NoticeEnvironment environment;
  environment.console_user = &read_console_owner;
  environment.effective_uid = [] { return static_cast<std::uint32_t>(::geteuid()); };
  environment.unix_now = &system_unix_now;
  environment.card_candidates = &default_card_candidates;
  environment.trusted_root = [] { return platform::system_root(); };
  environment.monotonic_now = [] { return std::chrono::steady_clock::now(); };
  environment.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
  return environment;
}

std::string sanitize_notice_text(std::string_view text, std::size_t max_chars, bool keep_newlines) {
  std::string out;
  std::size_t taken = 0;
  for (std::size_t at = 0; at < text.size() && taken < max_chars;) {
    std::size_t length = 0;
    char32_t c = decode_scalar(text.substr(at), length);
    // CR LF and a lone CR are both one line break.
    if (c == '\r') {
      if (at + 1 < text.size() && text[at + 1] == '\n') ++length;
      c = '\n';
    }
    const std::string_view raw = text.substr(at, length);
    at += length;
    if (c == '\n') {
      out.push_back(keep_newlines ? '\n' : ' ');
    } else if (c == '\t') {
      out.push_back(' ');
    } else if (is_control_scalar(c)) {
      continue;
    } else {
      out.append(raw);
    }
    ++taken;
  }
  return std::string(trim(out));
}

std::optional<NoticeRequest> read_notice_request(const std::optional<json::Value>& payload) {
  if (!payload || !payload->is_object()) return std::nullopt;
  const json::Value& p = *payload;
  NoticeRequest request;
  request.body = sanitize_notice_text(json::string_member(p, "body"), kMaxNoticeBodyChars, true);
  if (request.body.empty()) return std::nullopt;
  request.title = cleaned_or(json::string_member(p, "title"), kMaxNoticeTitleChars, kDefaultTitle);
  request.brand_name = cleaned_or(json::string_member(p, "brand_name"), kMaxBrandNameChars, kDefaultBrand);
  request.brand_color = read_brand_color(json::string_member(p, "brand_color"));
  request.brand_logo_png = read_brand_logo(json::string_member(p, "brand_logo_png"));
  request.action_url = read_action_url(json::string_member(p, "action_url"));
  if (request.action_url) {
    request.action_label =
        cleaned_or(json::string_member(p, "action_label"), kMaxActionLabelChars, kDefaultActionLabel);
  }
  request.severity = read_severity(json::string_member(p, "severity"));
  const json::Value* ack = json::find_member(p, "require_ack");
  request.require_ack = ack == nullptr || !ack->is_boolean() || ack->get<bool>();
  request.ack_timeout_secs = read_ack_timeout(json::find_member(p, "ack_timeout_secs"));
  request.expires_at = read_expiry(json::find_member(p, "expires_at"));
  return request;
}

NoticeCardPayload build_notice_card_payload(const NoticeRequest& request) {
  return NoticeCardPayload{request.title,          request.body,
                           request.brand_name,     request.brand_color,
                           request.brand_logo_png, std::string(words_of(request.severity).payload_word),
                           request.action_url,     request.action_label,
                           request.require_ack,    request.ack_timeout_secs};
}

CardOutcome parse_notice_card_output(std::string_view bytes) {
  const std::string text = decode_utf8_lossy(bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty()) continue;
    auto value = json::parse(line);
    if (!value || !value->is_object()) continue;
    auto state = value->find("state");
    if (state == value->end() || !state->is_string()) continue;
    const std::string& word = state->get_ref<const std::string&>();
    if (word == "acknowledged") return CardOutcome::acknowledged;
    if (word == "shown") return CardOutcome::shown;
    if (word == "timed_out") return CardOutcome::timed_out;
    return CardOutcome::unknown;
  }
  return CardOutcome::unknown;
}

std::string notice_script_body(const NoticeRequest& request) {
  if (!request.action_url) return request.body;
  return request.body + "\n\nBilgi: " + *request.action_url;
}

ActionResult notice_result_json(const NoticeResult& result) {
  try {
    return ActionResult{result.ok, json::write_compact(result)};
  } catch (const std::exception&) {
    return ActionResult{result.ok, std::string(kSerialisationFailed)};
  }
}

ActionResult show_user_notice(const std::optional<json::Value>& payload) {
  return show_user_notice_in(payload, default_notice_environment());
}

ActionResult show_user_notice_in(const std::optional<json::Value>& payload,
                                          const NoticeEnvironment& environment) {
  return notice_result_json(show_notice(payload, environment));
}

}  // namespace tarvexo::remote
