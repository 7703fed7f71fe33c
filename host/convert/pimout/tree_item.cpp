#include "pimout/tree_item.h"

#include <cstring>

#include "base/utf.h"

namespace {

void CopyProps(const PropertySet& from, PimProps* to) {
  for (const auto& [id, p] : from.props) {
    PimValue v;
    v.type = p.type;
    v.bytes = p.bytes;
    v.values = p.values;
    to->byId[id] = std::move(v);
  }
}

void CopyMessage(const MessageTree& tree, PimMessage* out, bool top) {
  CopyProps(tree.props, &out->props);
  for (const auto& r : tree.recipients) {
    out->recipients.emplace_back();
    CopyProps(r, &out->recipients.back());
  }
  for (const auto& a : tree.attachments) {
    PimAttachment pa;
    CopyProps(a.props, &pa.props);
    if (top && a.embedded) {
      pa.embedded = std::make_shared<PimMessage>();
      CopyMessage(*a.embedded, pa.embedded.get(), false);
    }
    out->attachments.push_back(std::move(pa));
  }
  if (!top) return;
  for (const auto& [id, n] : tree.named) {
    PimPropertySet set;
    std::memcpy(set.data(), n.guid, 16);
    if (n.byName)
      out->namedStrings[{set, Utf8FromUtf16(n.name)}] = id;
    else
      out->namedIds[{set, n.lid}] = id;
  }
}

}  // namespace

void PimMessageFromTree(const MessageTree& tree, uint32_t fallbackCodepage, PimMessage* out) {
  *out = PimMessage{};
  CopyMessage(tree, out, true);
  PimWidenStrings(out, fallbackCodepage);
}
