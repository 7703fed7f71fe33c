// What a mail folder keeps of a message beside its bytes: the envelope
// sender and time of an mbox "From " line, and the Maildir flags.
#pragma once

#include <cstdint>
#include <string>

#include "message/message_tree.h"

// The sender's SMTP address: PidTagSentRepresentingSmtpAddress, else
// PidTagSenderSmtpAddress, else PidTagSentRepresentingEmailAddress or
// PidTagSenderEmailAddress when their address type is SMTP; "" when the
// message has none (an address with a blank or without '@' counts as none).
std::string EnvelopeSender(const MessageTree& message, uint32_t codepage);

// The message's date as its Date header gives it (PidTagClientSubmitTime,
// else PidTagMessageDeliveryTime), else its creation or modification time;
// seconds since 1970, 0 when it has none.
int64_t MessageUnixTime(const MessageTree& message);

// The Maildir flags, in ASCII order as Maildir wants them:
//   D  a draft (PidTagMessageFlags MSGFLAG_UNSENT)
//   F  flagged for follow-up (PidTagFlagStatus followupFlagged)
//   P  forwarded (PidTagLastVerbExecuted NOTEFORWARD, or PidTagIconIndex
//      of a forwarded mail)
//   R  replied (PidTagLastVerbExecuted REPLYTOSENDER / REPLYTOALL, or the
//      icon of a replied mail)
//   S  read (PidTagMessageFlags MSGFLAG_READ)
std::string MaildirFlags(const MessageTree& message);

// "<unix time>.<key>.pstfilter:2,<flags>": a Maildir file name that is the
// same on every run ([MS-OXCDATA] keys are unique within a store).
std::string MaildirFileName(int64_t unixSeconds, uint64_t key, const std::string& flags);
