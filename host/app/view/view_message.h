// What the viewer shows of one item: the Internet message the .eml
// converter makes of it, read back into its headers, its text and HTML
// bodies and its other parts (attachments, inline pictures, attached
// messages, each of those a message of its own), and the item's every
// property as its .msg file holds them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct ViewMessage;

struct ViewPart {
  std::string type;         // "image/png" (lower case)
  std::string name;         // the file name, "" when none
  std::string contentId;    // without the angle brackets
  std::string bytes;        // decoded; an attached message: its Internet message
  std::unique_ptr<ViewMessage> message;  // an attached message (message/rfc822)
};

struct ViewBody {
  bool html = false;
  std::string content;  // UTF-8
};

struct ViewMessage {
  std::vector<std::pair<std::string, std::string>> headers;  // decoded, in order
  std::string subject, from, to, cc, date;
  // Each body in order (of alternatives, the HTML): the message's own, then
  // for an appointment or contact with a body of its own the card the
  // converter adds.
  std::vector<ViewBody> bodies;
  std::vector<ViewPart> parts;
};

// The message of `eml`; false when it cannot be read as one.  Attached
// messages nest at most `depth` levels (the deeper ones stay parts).
bool ParseViewMessage(const std::string& eml, ViewMessage* out, int depth = 16);

// The message at `path` below `top`: each number picks an attached message
// among the parts of the one before; null when a number names none.
const ViewMessage* MessageAt(const ViewMessage& top, const std::vector<uint32_t>& path);

// The HTML with every cid: reference to one of the message's parts
// replaced by `partUrl(index)`; references to no part are left as they are.
std::string RewriteCidReferences(const std::string& html, const ViewMessage& message,
                                 const std::function<std::string(size_t)>& partUrl);

struct ViewProperty {
  std::string where;  // "message", "recipient 1", "attachment 2"
  uint32_t tag = 0;
  std::string name, type, value;
};

// Every property of the .msg file `msg`; false with *why when it is none.
bool MessageProperties(const std::string& msg, std::vector<ViewProperty>* out, std::string* why);
