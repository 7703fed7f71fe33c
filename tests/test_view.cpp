// The viewer's rewriting of a message's HTML: cid: references to the
// message's parts become their URLs, whatever the case of "cid:" and
// wherever they stand (attributes, style sheets); references to no part and
// text that only looks like one stay as they are.
#include <gtest/gtest.h>

#include "view/view_message.h"

namespace {

struct CidCase {
  const char* what;
  const char* html;
  const char* expected;
};

const CidCase kCidCases[] = {
    {"quoted attribute", "<img src=\"cid:a@x\">", "<img src=\"PART0\">"},
    {"single quotes, upper case", "<img src='CID:b@x'>", "<img src='PART1'>"},
    {"unquoted, then >", "<img src=cid:a@x>", "<img src=PART0>"},
    {"style sheet url()", "<p style=\"background:url(cid:b@x)\">", "<p style=\"background:url(PART1)\">"},
    {"a longer id is another part", "<img src=\"cid:a@xy\">", "<img src=\"cid:a@xy\">"},
    {"a shorter id is another part", "<img src=\"cid:a@\">", "<img src=\"cid:a@\">"},
    {"no such part", "<img src=\"cid:zz\">", "<img src=\"cid:zz\">"},
    {"the word in text", "acid: test, c", "acid: test, c"},
    {"two in a row", "cid:a@x cid:b@x", "PART0 PART1"},
    {"at the very end", "x cid:b@x", "x PART1"},
    {"cut short", "x ci", "x ci"},
};

TEST(ViewHtml, CidReferencesBecomeTheirPartsUrls) {
  ViewMessage message;
  message.parts.resize(3);
  message.parts[0].contentId = "a@x";
  message.parts[1].contentId = "b@x";  // part 2 has no Content-ID
  for (const CidCase& c : kCidCases)
    EXPECT_EQ(RewriteCidReferences(c.html, message,
                                   [](size_t i) { return "PART" + std::to_string(i); }),
              c.expected)
        << c.what;
}

}  // namespace
