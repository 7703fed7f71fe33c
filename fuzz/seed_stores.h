// A small store that holds every part the message-file writer writes:
// recipients (with a named column), attachments by value, an attached
// message two levels deep, an OLE object, named and multi-valued
// properties, a body of several blocks.  The extraction fuzz targets take
// seeds from it and the mutation test damages it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "storebuild.h"

namespace seeds {

inline pstbuild::StoreDesc RichStore(pstbuild::Variant variant,
                                     pstbuild::Encoding encoding = pstbuild::Encoding::kNone) {
  using namespace pstbuild;
  StoreDesc d;
  d.options.variant = variant;
  d.options.encoding = encoding;
  d.options.compress = false;  // blocks stored plainly, so that seeds can reuse them
  d.options.growToAMapReach = false;

  Message inner;
  inner.subject = "Inner";
  inner.body = "deepest";
  Recipient dee;
  dee.displayName = "Dee";
  dee.email = "dee@example.com";
  inner.recipients = {dee};
  Message middle;
  middle.subject = "Middle";
  Attachment innerAtt;
  innerAtt.method = Attachment::kEmbedded;
  innerAtt.embedded = std::make_shared<Message>(inner);
  middle.attachments.push_back(innerAtt);

  Message m;
  m.subject = "Parts";
  m.markSubject = true;
  m.subjectPrefix = "RE: ";
  m.body = std::string(20000, 'b');  // a value of several blocks
  m.rtf = "{\\rtf1 hello}";
  m.html = "<p>hi</p>";
  m.recipients.resize(2);
  m.recipients[0].displayName = "Ann";
  m.recipients[0].email = "ann@example.com";
  m.recipients[1].displayName = "Bob";
  m.recipients[1].email = "bob@example.com";
  m.recipients[1].type = 2;
  Prop column;
  column.tag = 0x80010003;
  column.num = 5;
  m.recipients[0].extra.push_back(column);
  Attachment byValue;
  byValue.longFilename = "a.txt";
  byValue.data = std::vector<uint8_t>(2500, 'a');
  m.attachments.push_back(byValue);
  Attachment embedded;
  embedded.method = Attachment::kEmbedded;
  embedded.embedded = std::make_shared<Message>(middle);
  m.attachments.push_back(embedded);
  Attachment ole;
  ole.method = Attachment::kOle;
  m.attachments.push_back(ole);
  NamedProp np;
  np.guid = PsetidCommon();
  np.lid = 0x8501;
  np.value = Prop::Int32(0, 1);
  m.named.push_back(np);
  NamedProp keywords;
  keywords.guid = PsPublicStrings();
  keywords.byName = true;
  keywords.name = "Keywords";
  keywords.value = Prop::MvString(0, {"k1", "k2"});
  m.named.push_back(keywords);
  m.extra.push_back(Prop::MvBinary(0x6701, {{1, 2, 3}, {4}}));
  m.extra.push_back(Prop::MvInt32(0x6702, {1, 2, 3}));
  m.extra.push_back(Prop::Time(0x6703, 0x01D0000000000000ull));

  Message plain;
  plain.subject = "Plain";
  plain.body = "text";

  Folder inbox;
  inbox.name = "Inbox";
  inbox.messages = {m, plain};
  d.folders.push_back(inbox);
  return d;
}

}  // namespace seeds
