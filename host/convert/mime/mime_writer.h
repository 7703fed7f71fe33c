// The body of a message as the converter makes it, and the writer of its bytes.
//
// The converter builds a MimePart tree (text parts, base64 attachments, attached messages,
// multiparts) and this writer formats it itself: headers, quoted-printable and base64, the
// delimiter lines and the hashed boundaries, in one pass into one string.  It writes exactly
// what GMime 3 wrote for the same tree (MimePartObject builds that tree as GMime objects, as the
// converter used to, and tests/test_mime_writer.cpp compares the two), and only for what it
// knows to format the same way: a part with anything else (a parameter value that GMime would
// quote with escapes or fold, a long Content-Id or Content-Location, raw content with a bare
// CR) makes WriteMimePart return false, and the caller writes the GMime objects instead.
// GMime stays for what it does best: the header block of the message (stored transport
// headers parsed, address lists).
#pragma once

#include <gmime/gmime.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct MimePart {
  enum class Encoding {
    kDefault,          // none named: written as it is (message/rfc822)
    kBest,             // a text part: 7bit, quoted-printable or base64, as GMime chooses
    kSevenBit,         // named 7bit, written as it is
    kBinary,           // named binary, written as it is
    kBase64,
    kQuotedPrintable,
  };
  std::string type = "text", subtype = "plain";
  // Content-Type parameters after the type, in the order they are set (a multipart's boundary
  // is first, set by the writer).
  std::vector<std::pair<std::string, std::string>> params;
  Encoding encoding = Encoding::kDefault;
  std::string contentId;        // without angle brackets; "" none
  std::string contentLocation;  // "" none
  std::string disposition;      // "attachment", "inline"; "" none
  std::string fileName;         // with a disposition: the name (HeaderText applied); "" none
  std::vector<MimePart> parts;  // a multipart's

  bool IsMultipart() const { return type == "multipart"; }
  std::string_view Content() const { return borrowed_ ? view_ : std::string_view(owned_); }
  void SetContent(std::string bytes) {
    owned_ = std::move(bytes);
    borrowed_ = false;
  }
  // Bytes that outlive the part (a property of the tree being written): not copied.
  void BorrowContent(std::string_view bytes) {
    view_ = bytes;
    borrowed_ = true;
  }

 private:
  std::string owned_;
  std::string_view view_;
  bool borrowed_ = false;
};

// The part as GMime objects, made by the calls the converter made before it had its own
// writer (a multipart's boundary parameter "=_"; SetBoundaries or WriteWithBoundaries gives the
// real one).  The caller owns the reference.
GMimeObject* MimePartObject(const MimePart& part);

// Appends the part (its headers, a blank line, its content; CRLF line ends) to *out, every
// multipart boundary the hash SetBoundaries gives it.  False (*out as it was) when the part
// holds what this writer does not format as GMime does.
bool WriteMimePart(const MimePart& part, std::string* out);
