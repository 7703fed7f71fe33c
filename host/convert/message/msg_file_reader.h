// A .msg file from any writer, read into a storage tree in memory through
// libgsf's compound-file reader (GsfInfileMSOle), for ReadMessageTree.
// The copy is bounded by the file: its streams together hold no more bytes
// than the file, its entries no more than one per 128 bytes, its storages
// at most 64 levels deep; a damaged file gives what could be read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "storage/memory_storage.h"

// The tree of the compound file in `data`.  false with *error when it is no
// compound file or one that cannot be opened (cut short, its directory
// unreadable or deeper than kMaxDirectoryDepth); true with *warning set
// when only part of it could be read (libgsf's complaints are counted,
// never printed).  IsCompoundFile: whether the bytes begin as one.
bool ReadMsgFile(const uint8_t* data, size_t size, std::shared_ptr<MemoryTree>* tree,
                 std::string* warning, std::string* error);
bool IsCompoundFile(const uint8_t* data, size_t size);
