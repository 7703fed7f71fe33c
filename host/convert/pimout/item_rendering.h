// Items that are no mail, as the messages of a mail folder (.eml, mbox,
// Maildir) show them: a contact, distribution list, appointment, task, note
// or journal entry becomes a short text and HTML page of its fields (a
// contact's name, addresses and numbers; an event's time, place and
// attendees; a task's dates and state), with the item as .vcf or .ics
// attached where it has that form.  Meeting messages are mail and keep
// their own body (and text/calendar part).
//
// Hidden items are those a person never reads: the data and settings
// Outlook keeps as messages (free/busy data, views, rules, configuration).
#pragma once

#include <cstdint>
#include <string>

#include "message/message_tree.h"
#include "mime/mime_message.h"
#include "vcard/contact_card.h"

// Whether `messageClass` names a hidden item: IPM.Microsoft.ScheduleData.*
// (free/busy), IPM.Microsoft.FolderDesign.* (views), IPM.Configuration.*,
// IPM.Microsoft.WunderBar.*, IPM.Rule*, IPM.ExtendedRule*, IPM.Aggregation*
// and the like (compared case-insensitively by prefix).
bool IsHiddenItemClass(const std::string& messageClass);

// Whether `messageClass` names an item that is no mail (RenderItem renders it).
bool IsNonMailClass(const std::string& messageClass);

// The rendering of `tree` when it is an item that is no mail; false for
// mail (and meeting messages), which keep their own body.
bool RenderItem(const MessageTree& tree, uint32_t codepage, VcardVersion vcard, ItemRendering* out);
