#pragma once
// Text of the files the DLP detectors look at: plain-text types decoded, office
// documents (ZIP of XML) and PDFs read by our own small readers.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "foundation/result.hpp"

namespace tarvexo::dlp {

inline constexpr std::size_t kMaxScanFileBytes = 15728640;
inline constexpr std::size_t kMaxExtractedTextBytes = 2097152;
inline constexpr std::size_t kZipEndSearchBytes = 65557;
inline constexpr std::size_t kMaxZipEntries = 1024;
inline constexpr std::size_t kMaxZipEntryCompressedBytes = 8388608;
inline constexpr std::size_t kMaxPdfStreamBytes = 4194304;
// All inflating of one document together: small high-ratio entries or streams
// whose text is thrown away would otherwise cost gigabytes of work.
inline constexpr std::size_t kMaxInflatedBytesPerDocument = 64 * 1024 * 1024;

// The text of the file at `path`, or the Turkish error text.
Result<std::string> read_scan_file_text(const std::filesystem::path& path);
// The text of `bytes`, the reader chosen by the extension of `name`, then by the bytes.
Result<std::string> extract_document_text(std::string_view name, std::string_view bytes);
Result<std::string> extract_ooxml_text(std::string_view bytes);
std::string extract_pdf_text(std::string_view bytes);
void collect_pdf_literal_text(std::string_view bytes, std::string& text);

// Seam for tests: sees the output bytes of every inflate a reader runs.
using InflateObserver = std::function<void(std::size_t produced)>;
void set_inflate_observer(InflateObserver observer);

}  // namespace tarvexo::dlp
