#include "dlp/dlp_document_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "dlp/dlp_document_decode.hpp"
#include "host/files.hpp"
#include "foundation/text.hpp"

namespace tarvexo::dlp {
namespace {

constexpr std::string_view kLinkedText = "Sembolik bağlantı / reparse point taranmaz.";
constexpr std::string_view kSizeText = "Dosya boş veya boyut sınırı (>15 MB) dışında.";
constexpr std::string_view kUnsupportedText = "Desteklenmeyen dosya uzantısı.";
constexpr std::string_view kNoEndRecordText = "ZIP EOCD başlığı bulunamadı.";
constexpr std::string_view kBadDirectoryText = "ZIP Central Directory sınırı geçersiz.";

constexpr std::array<std::string_view, 16> kPlainExtensions{
    "txt", "csv", "tsv", "md", "json", "xml", "yaml", "yml",
    "log", "sql", "env", "ini", "conf", "html", "htm", "rtf"};
constexpr std::array<std::string_view, 5> kZipExtensions{"docx", "xlsx", "pptx", "odt", "ods"};

std::uint32_t read_le(std::string_view bytes, std::size_t offset, std::size_t width) {
  if (offset > bytes.size() || bytes.size() - offset < width) return 0;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

// Markup stripped: each tag becomes one blank (never two in a row).
void strip_markup(std::string_view text, std::string& out) {
  bool in_tag = false;
  for (char c : text) {
    if (out.size() >= kMaxExtractedTextBytes) return;
    if (in_tag) {
      if (c == '>') in_tag = false;
    } else if (c == '<') {
      if (out.empty() || out.back() != ' ') out.push_back(' ');
      in_tag = true;
    } else if (c != '>') {
      out.push_back(c);
    }
  }
}

std::string extension_of(std::string_view name) {
  const std::size_t slash = name.find_last_of('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = last.find_last_of('.');
  if (last == ".." || dot == std::string_view::npos || dot == 0) return {};
  const std::string_view extension = last.substr(dot + 1);
  if (!is_valid_utf8(extension)) return {};
  return ascii_lowercase(extension);
}

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::ranges::find(list, value) != list.end();
}

std::string decode_plain(std::string_view bytes) {
  return decode_utf8_lossy(bytes.substr(0, std::min(bytes.size(), kMaxExtractedTextBytes)));
}

}  // namespace

Result<std::string> extract_ooxml_text(std::string_view bytes) {
  const std::size_t size = bytes.size();
  const std::size_t lowest = size > kZipEndSearchBytes ? size - kZipEndSearchBytes : 0;
  std::size_t end_record = std::string_view::npos;
  for (std::size_t at = size >= 22 ? size - 22 : 0;; --at) {
    if (bytes.substr(at, 4) == std::string_view("PK\x05\x06", 4)) {
      end_record = at;
      break;
    }
    if (at == lowest) break;
  }
  if (end_record == std::string_view::npos) return fail(std::string(kNoEndRecordText));
  const std::size_t total = read_le(bytes, end_record + 10, 2);
  const std::size_t dir_size = read_le(bytes, end_record + 12, 4);
  const std::size_t dir_offset = read_le(bytes, end_record + 16, 4);
  if (dir_offset + dir_size > size) return fail(std::string(kBadDirectoryText));
  const std::size_t dir_end = dir_offset + dir_size;
  const std::size_t visits = std::min(total, kMaxZipEntries);

  InflateBudget budget;
  std::string text;
  std::size_t at = dir_offset;
  for (std::size_t i = 0; i < visits; ++i) {
    if (dir_end - at < 46 || bytes.substr(at, 4) != std::string_view("PK\x01\x02", 4)) break;
    const std::uint32_t method = read_le(bytes, at + 10, 2);
    const std::size_t compressed = read_le(bytes, at + 20, 4);
    const std::size_t name_length = read_le(bytes, at + 28, 2);
    const std::size_t extra_length = read_le(bytes, at + 30, 2);
    const std::size_t comment_length = read_le(bytes, at + 32, 2);
    const std::size_t local = read_le(bytes, at + 42, 4);
    if (dir_end - at - 46 < name_length) break;
    const std::string name = ascii_lowercase(decode_utf8_lossy(bytes.substr(at + 46, name_length)));
    at += 46 + name_length + extra_length + comment_length;
    at = std::min(at, dir_end);

    const bool xml = name.size() > 3 && name.ends_with(".xml");
    if (!xml || compressed < 1 || compressed > kMaxZipEntryCompressedBytes) continue;
    if (local > size || size - local < 30 || bytes.substr(local, 4) != std::string_view("PK\x03\x04", 4)) {
      continue;
    }
    const std::size_t data_start =
        local + 30 + read_le(bytes, local + 26, 2) + read_le(bytes, local + 28, 2);
    if (data_start > size || size - data_start < compressed) continue;
    if (text.size() > kMaxExtractedTextBytes - 1) break;
    const std::size_t text_budget = kMaxExtractedTextBytes - text.size();
    const std::string_view data = bytes.substr(data_start, compressed);
    std::string raw;
    if (method == 0) {
      raw = std::string(data.substr(0, std::min(compressed, text_budget)));
    } else if (method == 8) {
      if (budget.remaining == 0) break;
      raw = inflate_capped(data, -MAX_WBITS, text_budget, budget).bytes;
    } else {
      continue;
    }
    std::string entry;
    strip_markup(decode_utf8_lossy(raw), entry);
    text += entry;
    const bool full = text.size() > kMaxExtractedTextBytes - 2;
    text.push_back('\n');
    if (full) break;
  }
  return text;
}

Result<std::string> extract_document_text(std::string_view name, std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxScanFileBytes) return fail(std::string(kSizeText));
  const std::string extension = extension_of(name);
  if (listed(kPlainExtensions, extension)) return decode_plain(bytes);
  if (listed(kZipExtensions, extension)) return extract_ooxml_text(bytes);
  if (extension == "pdf") return extract_pdf_text(bytes);
  if (bytes.size() >= 4 && bytes.starts_with(std::string_view("PK\x03\x04", 4))) return extract_ooxml_text(bytes);
  if (bytes.size() >= 5 && bytes.starts_with("%PDF-")) return extract_pdf_text(bytes);
  return fail(std::string(kUnsupportedText));
}

Result<std::string> read_scan_file_text(const std::filesystem::path& path) {
  if (path_has_symlink_component(path)) return fail(std::string(kLinkedText));
  // Opened without following a link and without waiting on a FIFO; the checks run
  // on the open file, so a path swapped after the link walk changes nothing.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return fail(std::string(kLinkedText));
    return fail(std::string("Dosya bilgisi okunamadı: ") + std::strerror(errno));
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat status {};
  if (::fstat(fd, &status) != 0) return fail(std::string("Dosya bilgisi okunamadı: ") + std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return fail(std::string("Normal dosya değil."));
  if (status.st_size <= 0 || static_cast<std::uint64_t>(status.st_size) > kMaxScanFileBytes) {
    return fail(std::string(kSizeText));
  }
  std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::string("Dosya okunamadı: ") + std::strerror(errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  if (bytes.empty()) return fail(std::string(kSizeText));
  return extract_document_text(decode_utf8_lossy(path.string()), bytes);
}

}  // namespace tarvexo::dlp
