// The message-file service of `extract --format eml`: the filter writes each
// message into a storage tree in memory (memory_storage.h), and when the
// extraction succeeded the tree is read as a message (message_tree.h) and
// written as an Internet message (mime_message.h) to the target's file.
// No .msg file is ever made.  The contract is MessageFileService's; beyond
// it, FinishMessageFile that returns true sets *error to the warnings of the
// conversion ("" when none): what of the message could not be carried over.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storage/message_file_service.h"
#include "mime/mime_message.h"

// The service: a TreeFileService (storage/tree_file_service.h) whose
// converter writes the tree as an Internet message.
std::unique_ptr<MessageFileService> MakeEmlFileService(const MimeOptions& options);

// The warnings of a conversion as one line for a manifest's error field.
std::string JoinWarnings(const std::vector<std::string>& warnings);

// A .msg file's bytes as an Internet message: false with *error when they
// are no Outlook message; *warnings what was lost.
bool ConvertMsgBytes(const uint8_t* data, size_t size, const MimeOptions& options, MimeOutput* out,
                     std::string* error);
// The same, the file's bytes freed once they are read into a tree.
bool ConvertMsgFileBytes(std::string bytes, const MimeOptions& options, MimeOutput* out,
                         std::string* error);
