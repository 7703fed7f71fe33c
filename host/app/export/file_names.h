// File and folder names for extracted messages, made from listed names.
#pragma once

#include <cstddef>
#include <string>

// At most this many bytes in a file name we make (file systems allow 255).
constexpr size_t kMaxFileNameBytes = 200;

// The longest prefix of `text` of at most maxBytes that ends on a UTF-8
// character boundary.
std::string CutUtf8(const std::string& text, size_t maxBytes);

// True for the names Windows keeps for devices (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, any case), also with an extension ("con.msg", "Aux .txt").
bool IsWindowsDeviceName(const std::string& name);

// A safe file name from a listed name: '/', '\', NUL and control
// characters (C0, DEL, C1, bidirectional formatting, the line and paragraph
// separators) become '_' (with `portable`, ':' '*' '?' '"' '<' '>' '|' too), the name ends in ".msg" (added when missing), an
// empty stem becomes "_", a device name gets a leading '_', and the whole
// is at most kMaxFileNameBytes, the stem cut on a character boundary so
// that ".msg" stays.  With n > 1, " (n)" goes before ".msg" (for the n-th
// file of one name in a folder).
std::string SafeMessageFileName(const std::string& listedName, int n = 1, bool portable = false);

// A safe folder name from a folder's listed name: the same characters
// replaced (with `portable`, also a trailing '.' or ' ', which Windows
// drops), "" and names of dots only ("." "..") made of '_' instead, a
// device name with a leading '_', at most kMaxFileNameBytes; with n > 1,
// " (n)" at the end.
std::string SafeFolderName(const std::string& listedName, int n = 1, bool portable = false);

// The key under which a name is unique on a file system that ignores case
// (NTFS, FAT, exFAT, APFS and HFS+ as formatted by default): the name with
// each character lowered by the C.UTF-8 locale's simple case mapping (ASCII
// only where that locale is missing).
std::string NameCaseKey(const std::string& name);

// The name with its ".msg" ending (the listed names' ending) made `extension`
// (".eml"); a name without it gets `extension` added.
std::string WithExtension(const std::string& name, const std::string& extension);
