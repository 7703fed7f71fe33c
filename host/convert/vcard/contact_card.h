// vCard of contacts and distribution lists, mapped as [MS-OXVCARD] 2.1.3
// exports Contact objects: vCard 4.0 ([RFC 6350]) by default, 3.0
// ([RFC 2426]) for older address books.
//
//   FN       PidTagDisplayName, else PidTagNormalizedSubject, else the file-as name
//   N        Surname; GivenName; MiddleName; DisplayNamePrefix; Generation
//   NICKNAME, ORG (company; department), TITLE, ROLE (profession)
//   EMAIL    PidLidEmail1/2/3EmailAddress of type SMTP (or with an '@'),
//            ordered by PREF; the display name in a parameter
//   TEL      the 19 telephone properties, each with its TYPE
//   ADR      business (PidLidWorkAddress*, else PidTagStreetAddress...),
//            home, other; a PO box in the first component
//   URL      business and personal home pages
//   BDAY, ANNIVERSARY (3.0: X-ANNIVERSARY), NOTE, CATEGORIES, GENDER (4.0),
//   PHOTO    the attachment marked PidTagAttachmentContactPhoto
//   REV, UID
// Distribution lists: KIND:group (3.0: X-ADDRESSBOOKSERVER-KIND:group) and
// a MEMBER (X-ADDRESSBOOKSERVER-MEMBER) per member with an address.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "pim/pim_message.h"

enum class VcardVersion { k40, k30 };

struct CardOptions {
  VcardVersion version = VcardVersion::k40;
  std::string uid;  // the card's UID (deterministic: e.g. from the store and the key)
  // The SMTP address of a contact that a wrapped member entry id names
  // (email slot 1-3, node id); none when unknown.
  std::function<std::optional<std::string>(uint32_t nodeId, int slot)> resolveMember;
  size_t maxFieldBytes = 1u << 20;  // longer texts are cut, with a warning
  size_t maxPhotoBytes = 8u << 20;  // a larger photo is left out, with a warning
};

struct CardText {
  std::string text;
  std::vector<std::string> warnings;
};

[[nodiscard]] bool BuildCard(const PimMessage& m, const CardOptions& options, CardText* out,
                             std::string* error);

// The SMTP forms of a contact's Email1-3 (empty where it has none), for
// resolving wrapped members.
std::vector<std::string> ContactEmailSlots(const PimMessage& m);
