// A message tree (message_tree.h) as an Internet message: RFC 5322 headers
// and a MIME body, following [MS-OXCMAIL] (MAPI to MIME), built and encoded
// with GMime 3.
//
// What the message becomes:
//   headers   the transport headers when the message kept them (in their
//             order, less MIME-Version and the Content- fields, which belong
//             to the body written), with what they lack added from the
//             properties; otherwise all from the properties (From, Sender,
//             To/Cc/Bcc by PidTagRecipientType, Date, Subject, Message-ID,
//             In-Reply-To, References, Importance, X-Priority, Sensitivity,
//             Keywords, Thread-Topic, Thread-Index, Disposition-Notification-To)
//   body      text/plain (PidTagBody) and text/html (PidTagHtml, or the HTML
//             encapsulated in PidTagRtfCompressed), as multipart/alternative
//             when both; UTF-8
//   parts     multipart/related for attachments the HTML names by cid:,
//             multipart/mixed for the others; attached messages as
//             message/rfc822, OLE objects as compound files, attachments by
//             reference as text/uri-list
//   S/MIME    IPM.Note.SMIME and .MultipartSigned: the attachment's bytes
//             are the body, unchanged
// The output is the same for the same tree: every multipart boundary is made
// from a hash of what the multipart holds; nothing depends on the run.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "message/message_tree.h"

// What an item that is no mail (a contact, an event, a task, a note) shows
// as a message: its fields as a short text and HTML page, the item in its
// open form (.vcf, .ics) attached, and a From when the item has no sender.
struct ItemRendering {
  std::string text, html;                // UTF-8; the HTML's every value escaped
  std::string fileName, fileType, file;  // "Name.vcf", "vcard" (text/vcard); "" for none
  std::string fromName, fromAddress;     // From of an item without a sender ("" none)
};

struct MimeOptions {
  // The code page of 8-bit strings of a message that names none; with
  // codepageOverrides, of every message's, whatever it names.
  uint32_t codepage = 1252;
  bool codepageOverrides = false;
  // Meeting requests and responses: when set and it returns true, the
  // iCalendar text (UTF-8) goes in as a text/calendar part with that method
  // ("REQUEST", "REPLY", "CANCEL").
  std::function<bool(const MessageTree& message, std::string* icalendar, std::string* method)>
      calendar;
  // Items that are no mail: when set and it returns true for the top message,
  // the rendering is its body (after the item's own text, when it has one,
  // which stays the first body part), its file the first attachment.
  std::function<bool(const MessageTree& message, ItemRendering* rendering)> rendering;
  // The body written by GMime's objects, as before the own writer (tests compare the two).
  bool gmimeWriter = false;
};

struct MimeOutput {
  std::string bytes;                  // CRLF line ends, no line over 998 octets
  std::vector<std::string> warnings;  // what could not be carried over
  // ConvertMsgBytes of a damaged file: what of it could not be read, as one
  // line; "" for a sound file.  Those losses are not in `warnings`.
  std::string damage;
};

// The Internet message of `tree`.  false with *error only when nothing could
// be written; what was lost otherwise is in out->warnings (tree->warnings first).
bool WriteMimeMessage(const MessageTree& tree, const MimeOptions& options, MimeOutput* out,
                      std::string* error);
