// What the parts of the MIME writer share (mime_message.cpp drives them).
#pragma once

#include <gmime/gmime.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "message/message_tree.h"
#include "mime/mime_message.h"
#include "mime/mime_writer.h"

// Property ids used across the writer ([MS-OXPROPS]).
enum : uint16_t {
  kPidImportance = 0x0017,
  kPidMessageClass = 0x001A,
  kPidReadReceiptRequested = 0x0029,
  kPidSensitivity = 0x0036,
  kPidSubject = 0x0037,
  kPidClientSubmitTime = 0x0039,
  kPidSentRepresentingName = 0x0042,
  kPidSentRepresentingAddrType = 0x0064,
  kPidSentRepresentingEmail = 0x0065,
  kPidConversationTopic = 0x0070,
  kPidConversationIndex = 0x0071,
  kPidTransportHeaders = 0x007D,
  kPidRecipientType = 0x0C15,
  kPidSenderName = 0x0C1A,
  kPidSenderAddrType = 0x0C1E,
  kPidSenderEmail = 0x0C1F,
  kPidDeliveryTime = 0x0E06,
  kPidBody = 0x1000,
  kPidRtfCompressed = 0x1009,
  kPidHtml = 0x1013,
  kPidInternetMessageId = 0x1035,
  kPidInternetReferences = 0x1039,
  kPidInReplyTo = 0x1042,
  kPidDisplayName = 0x3001,
  kPidAddrType = 0x3002,
  kPidEmailAddress = 0x3003,
  kPidCreationTime = 0x3007,
  kPidLastModificationTime = 0x3008,
  kPidSmtpAddress = 0x39FE,
  kPidInternetCodepage = 0x3FDE,
  kPidSenderSmtp = 0x5D01,
  kPidSentRepresentingSmtp = 0x5D02,
  kPidReadReceiptSmtp = 0x5D05,
  kPidRecipientDisplayName = 0x5FF6,
  kPidAttachDataBinary = 0x3701,
  kPidAttachFilename = 0x3704,
  kPidAttachMethod = 0x3705,
  kPidAttachPathname = 0x3708,
  kPidAttachLongFilename = 0x3707,
  kPidAttachLongPathname = 0x370D,
  kPidAttachMimeTag = 0x370E,
  kPidAttachContentId = 0x3712,
  kPidAttachContentLocation = 0x3713,
  kPidAttachFlags = 0x3714,
};

struct MimeContext {
  const MessageTree* top = nullptr;  // the named-property mapping
  const MimeOptions* options = nullptr;
  std::vector<std::string>* warnings = nullptr;
  int depth = 0;
  const ItemRendering* shown = nullptr;  // the top message's, when it is no mail

  void Warn(const std::string& what) {
    if (warnings->size() < 64) warnings->push_back(what);
  }
};

// Text as it may stand in a header field: every control character (CR, LF,
// NUL, the rest of C0) becomes a space, so that nothing a store holds can end
// a field or the header block, or cut a value short; tabs are kept when
// `keepTabs` (a stored header line, where they fold).  Every value written
// into a header goes through here.
std::string HeaderText(std::string_view text, bool keepTabs = false);

// One message as bytes, CRLF line ends (mime_message.cpp); used again for
// every attached message.
std::string MessageBytes(const MessageTree& m, uint32_t codepage, MimeContext* ctx);

// A message holding the headers of `m` (mime_headers.cpp): the transport
// headers parsed (then *parsed is set), or a new message; with the headers made from properties.
GMimeMessage* MakeMessageWithHeaders(const MessageTree& m, uint32_t codepage, MimeContext* ctx,
                                     bool* parsed = nullptr);
// The address for a header (mime_headers.cpp): a mailbox when there is an
// address; without one the name itself when it is an address, else an empty
// group of that name ("Name: ;"); null when both are empty.
InternetAddress* MailboxOrName(const std::string& name, const std::string& address);
// Header lines of `m` as text, for a body written by hand (S/MIME, the own writer): every
// header of `message` but the MIME ones (with `mimeVersion`, MIME-Version kept), CRLF ends.
std::string HeaderBlock(GMimeMessage* message, bool mimeVersion = false);

// The body and attachments of `m` as one MIME part tree (mime_parts.cpp).
MimePart MakeBodyTree(const MessageTree& m, uint32_t codepage, MimeContext* ctx);
// S/MIME: the raw entity (its Content- headers, a blank line, the body) the
// message keeps in its attachment; false when `m` is no S/MIME message.
bool SmimeEntity(const MessageTree& m, uint32_t codepage, MimeContext* ctx, std::string* entity);

// Sets every multipart boundary below `object` from a hash of its content.
void SetBoundaries(GMimeObject* object);
// `top` (which holds `body`) written with CRLF line ends, every multipart boundary below `body`
// set as SetBoundaries sets it; the bytes are those of SetBoundaries(body) and then
// WriteObject(top), written once rather than once more for every level of multipart nesting.
std::string WriteWithBoundaries(GMimeObject* top, GMimeObject* body);
// The object written with CRLF line ends.
std::string WriteObject(GMimeObject* object);
// A text part (UTF-8, quoted-printable or base64, whichever is shorter).
GMimeObject* MakeTextPart(const char* subtype, const std::string& utf8);
