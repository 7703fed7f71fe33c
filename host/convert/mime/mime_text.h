// Text out of message properties, as UTF-8: Unicode strings (UTF-16LE),
// 8-bit strings in the message's code page, and bytes in a named charset
// (HTML bodies).  Undecodable bytes become U+FFFD; nothing here fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "message/message_tree.h"

// The code page of a message's 8-bit strings, as a store's is found:
// PidTagMessageCodepage, else the ANSI code page of PidTagMessageLocaleId,
// else the Windows code page of PidTagInternetCodepage's family (UTF-8,
// US-ASCII and ISO-8859-1 name none), else `fallback`.
uint32_t MessageCodepage(const PropertySet& props, uint32_t fallback);

// The UTF-8 of a string property (001F or 001E in `codepage`), its
// terminating NULs dropped; "" when absent.  *present (when given) says
// whether it was there at all.
std::string PropText(const PropertySet& props, uint16_t id, uint32_t codepage,
                     bool* present = nullptr);
// The same for one value of a multi-valued string.
std::string ValueText(uint16_t type, const std::vector<uint8_t>& bytes, uint32_t codepage);

std::string Utf8FromUtf16Le(const uint8_t* data, size_t size);
// Bytes in the charset (an iconv or MIME name) to UTF-8; false when the
// charset is not known (then *out is empty).
bool Utf8FromCharset(std::string_view bytes, const std::string& charset, std::string* out);
// Bytes in a Windows code page to UTF-8 (Windows-1252 when the page is not known).
std::string Utf8FromCodepage(std::string_view bytes, uint32_t codepage);
// UTF-8 with every invalid sequence made U+FFFD.
std::string ValidUtf8(std::string_view text);
bool IsValidUtf8(std::string_view text);
// The MIME charset name of a Windows code page ("windows-1252",
// "shift_jis", "utf-8", ...); "" when none is known.
std::string CharsetOfCodepage(uint32_t codepage);
