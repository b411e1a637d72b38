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

#include "dlp/dlp_document_decode.hpp"
#include "foundation/result.hpp"

namespace tarvexo::dlp {

inline constexpr std::size_t kMaxScanFileBytes = 15728640;
inline constexpr std::size_t kMaxExtractedTextBytes = 2097152;
inline constexpr std::size_t kZipEndSearchBytes = 65557;
inline constexpr std::size_t kMaxZipEntries = 1024;
inline constexpr std::size_t kMaxZipEntryCompressedBytes = 8388608;

// Bounds of the PDF reader (src/dlp/dlp_pdf_*.cpp); past one of them the reader
// goes on without that part, so a hostile file costs bounded work and memory.
// The per-document decode budget and the per-stream bounds of the filters are in
// dlp_document_decode.hpp.
// Objects the reader indexes (numbered objects and those inside object streams).
inline constexpr std::size_t kMaxPdfObjects = 262144;
// Stream bodies the reader lists in one file.
inline constexpr std::size_t kMaxPdfStreams = 262144;
// Nesting of arrays and dictionaries in one object.
inline constexpr std::size_t kMaxPdfNestingDepth = 32;
// Items of one array or dictionary.
inline constexpr std::size_t kMaxPdfContainerItems = 65536;
// Values (numbers, names, strings, arrays, ...) parsed in one document.
inline constexpr std::size_t kMaxPdfParsedValues = 1048576;
// References followed one after the other to reach a value.
inline constexpr std::size_t kMaxPdfReferenceChain = 16;
// Pages read, and depth of the page tree.
inline constexpr std::size_t kMaxPdfPages = 65536;
inline constexpr std::size_t kMaxPdfPageTreeDepth = 64;
// Form XObjects drawn inside one another.
inline constexpr std::size_t kMaxPdfFormDepth = 8;
// Content stream bytes interpreted in one document, pages and forms together.
inline constexpr std::size_t kMaxPdfContentBytesPerDocument = 64 * 1024 * 1024;
// Saved graphics states (q without Q) that are remembered.
inline constexpr std::size_t kMaxPdfGraphicsStateDepth = 64;
// Operands kept for one operator.
inline constexpr std::size_t kMaxPdfOperands = 64;
// Fonts loaded in one document.
inline constexpr std::size_t kMaxPdfFonts = 1024;
// Mappings of one CMap (bfchar lines, bfrange lines and their array items, code
// space ranges), and code space ranges of one CMap (each glyph is matched against
// them).
inline constexpr std::size_t kMaxPdfCMapEntries = 65536;
inline constexpr std::size_t kMaxPdfCodeSpaceRanges = 64;

// The text of the file at `path`, or the Turkish error text.
Result<std::string> read_scan_file_text(const std::filesystem::path& path);
// The text of `bytes`, the reader chosen by the extension of `name`, then by the bytes.
Result<std::string> extract_document_text(std::string_view name, std::string_view bytes);
Result<std::string> extract_ooxml_text(std::string_view bytes);
std::string extract_pdf_text(std::string_view bytes);
void collect_pdf_literal_text(std::string_view bytes, std::string& text);


}  // namespace tarvexo::dlp
