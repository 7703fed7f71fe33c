// File names for extracted messages, made from an item's listed name.
#pragma once

#include <cstddef>
#include <string>

// At most this many bytes in a file name we make (file systems allow 255).
constexpr size_t kMaxFileNameBytes = 200;

// The longest prefix of `text` of at most maxBytes that ends on a UTF-8
// character boundary.
std::string CutUtf8(const std::string& text, size_t maxBytes);

// A safe file name from a listed name: '/', '\', NUL and control
// characters become '_', the name ends in ".msg" (added when missing), an
// empty stem becomes "_", and the whole is at most kMaxFileNameBytes, the
// stem cut on a character boundary so that ".msg" stays.  With n > 1,
// " (n)" goes before ".msg" (for the n-th file of one name in a folder).
std::string SafeMessageFileName(const std::string& listedName, int n = 1);
