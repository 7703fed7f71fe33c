// The services of `extract --format ics` and `--format vcf`: a
// TreeFileService (storage/tree_file_service.h) whose converter reads the
// tree as a message and writes a calendar item (ics) or a contact or
// distribution list (vcf) as iCalendar or vCard; an item of another kind
// fails alone with its reason ("not a calendar item").
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "mime/mime_message.h"
#include "storage/message_file_service.h"

// The service for a --format: "ics" / "vcf" as above, "eml" an
// MakeEmlFileService whose meeting messages carry their iCalendar as a
// text/calendar part, else the .msg writer named by `writer`.
std::unique_ptr<MessageFileService> MakeExportService(const std::string& format,
                                                      const std::string& writer,
                                                      uint32_t codepage);
// The converter's options for Internet messages of every form (.eml, mbox,
// Maildir): meeting messages carry their iCalendar as a text/calendar part.
MimeOptions ExportMimeOptions(uint32_t codepage);
// The extension of the files of a --format: ".msg", ".eml", ".ics", ".vcf".
std::string ExportExtension(const std::string& format);
