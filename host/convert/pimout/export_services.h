// The services of `extract --format ics` and `--format vcf`: a
// TreeFileService (storage/tree_file_service.h) whose converter reads the
// tree as a message and writes a calendar item (ics) or a contact or
// distribution list (vcf) as iCalendar or vCard; an item of another kind
// fails alone with its reason ("not a calendar item").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/format_table.h"
#include "mime/mime_message.h"
#include "vcard/contact_card.h"
#include "storage/message_file_service.h"

// The service for a --format: ics / vcf as above, eml an
// MakeEmlFileService whose meeting messages carry their iCalendar as a
// text/calendar part, auto MakeAutoFileService(codepage, true), else the
// .msg writer named by `writer`.  Cards are written in vCard `vcard`.
// Without `hiddenItems`, auto refuses hidden items (item_rendering.h) with
// kHiddenItemNote and the class.
std::unique_ptr<MessageFileService> MakeExportService(FormatId format, const std::string& writer,
                                                      uint32_t codepage,
                                                      VcardVersion vcard = VcardVersion::k40,
                                                      bool hiddenItems = true);
// The converter's options for Internet messages of every form (.eml, mbox,
// Maildir): meeting messages carry their iCalendar as a text/calendar part,
// items that are no mail their rendering (item_rendering.h, cards in vCard
// `vcard`).
MimeOptions ExportMimeOptions(uint32_t codepage, VcardVersion vcard = VcardVersion::k40);
// The extension of the files of a --format: ".msg", ".eml", ".ics", ".vcf"
// (auto: ".eml", the names' extension until each item's form is known).
std::string ExportExtension(FormatId format);
// The extensions a --format's files may end in, the one names are made with
// first: ".eml", ".ics", ".vcf" for auto, else ExportExtension's alone.
const std::vector<std::string>& ExportExtensions(FormatId format);
// The service of `extract --format auto`: each item in its open form, as
// --format ics, vcf or eml writes it: appointments, meeting messages and
// tasks as .ics, contacts and distribution lists as .vcf, the rest as .eml;
// an item of the first kinds that cannot be written so (a calendar item
// without a start) goes to .eml, a warning saying why.  With nameByForm
// each kept file takes its form's extension (KeptExtension); without, the
// name it was begun with.
std::unique_ptr<MessageFileService> MakeAutoFileService(uint32_t codepage, bool nameByForm,
                                                        VcardVersion vcard = VcardVersion::k40,
                                                        bool hiddenItems = true);
// How the refusal of a hidden item begins; the class and ")" follow.
extern const char kHiddenItemNote[];
// A .msg file's bytes (from any writer) as `format` (ics, vcf or auto)
// writes an item: *bytes, its *extension and *warnings (what of it
// was lost).  false with *error: *notMessage when the bytes are no Outlook
// message, else the item's refusal ("not a calendar item").  With
// codepageOverrides an .eml made (auto) reads every 8-bit string in `codepage`.
bool ConvertMsgBytesToForm(FormatId format, const uint8_t* data, size_t size, uint32_t codepage,
                           VcardVersion vcard, std::string* bytes, std::string* extension,
                           std::vector<std::string>* warnings, std::string* error, bool* notMessage,
                           bool codepageOverrides = false);
// How that warning begins ("written as .eml, not as .ics: why"); it comes
// first among the file's warnings.
extern const char kFormRefusedNote[];
