#include "mailbox/mail_envelope.h"

#include <cstdio>

#include "mime/mime_text.h"

namespace {

// Property ids ([MS-OXPROPS]).
enum : uint16_t {
  kClientSubmitTime = 0x0039,
  kSentRepresentingAddrType = 0x0064,
  kSentRepresentingEmail = 0x0065,
  kSenderAddrType = 0x0C1E,
  kSenderEmail = 0x0C1F,
  kDeliveryTime = 0x0E06,
  kMessageFlags = 0x0E07,
  kIconIndex = 0x1080,
  kLastVerbExecuted = 0x1081,
  kFlagStatus = 0x1090,
  kCreationTime = 0x3007,
  kLastModificationTime = 0x3008,
  kSenderSmtp = 0x5D01,
  kSentRepresentingSmtp = 0x5D02,
};

constexpr int64_t kMsgFlagRead = 0x1, kMsgFlagUnsent = 0x8;
constexpr int64_t kFollowupFlagged = 2;
constexpr int64_t kVerbReplyToSender = 102, kVerbReplyToAll = 103, kVerbForward = 104;
constexpr int64_t kIconReplied = 0x105, kIconForwarded = 0x106;

bool UsableAddress(const std::string& a) {
  if (a.find('@') == std::string::npos) return false;
  for (unsigned char c : a)
    if (c <= 0x20 || c == 0x7F) return false;
  return true;
}

bool IsSmtpType(const std::string& type) {
  return type.size() == 4 && (type[0] | 0x20) == 's' && (type[1] | 0x20) == 'm' &&
         (type[2] | 0x20) == 't' && (type[3] | 0x20) == 'p';
}

}  // namespace

std::string EnvelopeSender(const MessageTree& message, uint32_t codepage) {
  const PropertySet& p = message.props;
  const uint32_t page = MessageCodepage(p, codepage);
  for (uint16_t id : {kSentRepresentingSmtp, kSenderSmtp}) {
    const std::string a = PropText(p, id, page);
    if (UsableAddress(a)) return a;
  }
  const uint16_t pairs[2][2] = {{kSentRepresentingAddrType, kSentRepresentingEmail},
                                {kSenderAddrType, kSenderEmail}};
  for (const auto& pair : pairs) {
    if (!IsSmtpType(PropText(p, pair[0], page))) continue;
    const std::string a = PropText(p, pair[1], page);
    if (UsableAddress(a)) return a;
  }
  return "";
}

int64_t MessageUnixTime(const MessageTree& message) {
  constexpr uint64_t kTicksPerSecond = 10000000;
  constexpr uint64_t kEpochDifference = 11644473600;  // seconds from 1601 to 1970
  for (uint16_t id : {kClientSubmitTime, kDeliveryTime, kCreationTime, kLastModificationTime}) {
    uint64_t ticks = 0;
    if (!message.props.Time(id, &ticks) || ticks == 0) continue;
    const uint64_t seconds = ticks / kTicksPerSecond;
    return seconds < kEpochDifference ? 0 : static_cast<int64_t>(seconds - kEpochDifference);
  }
  return 0;
}

std::string MaildirFlags(const MessageTree& message) {
  const PropertySet& p = message.props;
  int64_t flags = 0, status = 0, verb = 0, icon = 0;
  const bool hasFlags = p.Int(kMessageFlags, &flags);
  const bool hasVerb = p.Int(kLastVerbExecuted, &verb);
  const bool hasIcon = p.Int(kIconIndex, &icon);
  const bool draft = hasFlags && (flags & kMsgFlagUnsent) != 0;
  const bool flagged = p.Int(kFlagStatus, &status) && status == kFollowupFlagged;
  const bool forwarded = (hasVerb && verb == kVerbForward) || (hasIcon && icon == kIconForwarded);
  const bool replied = (hasVerb && (verb == kVerbReplyToSender || verb == kVerbReplyToAll)) ||
                       (hasIcon && icon == kIconReplied);
  const bool read = hasFlags && (flags & kMsgFlagRead) != 0;
  std::string out;
  if (draft) out += 'D';
  if (flagged) out += 'F';
  if (forwarded) out += 'P';
  if (replied) out += 'R';
  if (read) out += 'S';
  return out;
}

std::string MaildirFileName(int64_t unixSeconds, uint64_t key, const std::string& flags) {
  char head[64];
  std::snprintf(head, sizeof head, "%lld.0x%llX.pstfilter:2,", static_cast<long long>(unixSeconds),
                static_cast<unsigned long long>(key));
  return head + flags;
}
