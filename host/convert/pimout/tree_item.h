// A PimMessage from the message tree (host/convert/message/message_tree.h): the
// same properties, recipients and attachments (attached messages one
// level deep), the named-property mapping turned round (set and LID or
// name -> id), 8-bit strings widened by the message's code page.
#pragma once

#include <cstdint>

#include "message/message_tree.h"
#include "pim/pim_message.h"

void PimMessageFromTree(const MessageTree& tree, uint32_t fallbackCodepage, PimMessage* out);
