// Multipart boundaries: writing the message once with stand-ins and putting the hashes in
// afterwards gives the bytes of setting every boundary first and writing then, for nested
// multiparts, a single level, a part whose text repeats a stand-in (the slow way is taken) and
// a body that is no multipart.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "mime/mime_internal.h"

namespace {

GMimeObject* Multipart(const char* subtype, std::initializer_list<GMimeObject*> parts) {
  GMimeMultipart* m = g_mime_multipart_new_with_subtype(subtype);
  for (GMimeObject* p : parts) {
    g_mime_multipart_add(m, p);
    g_object_unref(p);
  }
  return GMIME_OBJECT(m);
}

std::string Text(size_t n) {
  std::string s;
  while (s.size() < n) s += "the quick brown fox jumps over the lazy dog\n";
  return s;
}

// The message around `body`, written one way or the other.
std::string Written(const std::function<GMimeObject*()>& make, bool once) {
  GMimeMessage* message = g_mime_message_new(TRUE);
  g_mime_object_set_header(GMIME_OBJECT(message), "Subject", "boundaries", nullptr);
  GMimeObject* body = make();
  g_mime_message_set_mime_part(message, body);
  std::string out;
  if (once) {
    out = WriteWithBoundaries(GMIME_OBJECT(message), body);
  } else {
    SetBoundaries(body);
    out = WriteObject(GMIME_OBJECT(message));
  }
  g_object_unref(body);
  g_object_unref(message);
  return out;
}

TEST(MimeBoundaries, WrittenOnceEqualsSetFirst) {
  g_mime_init();
  static const char kBinary[] = "\x01\xff\xfe\x80 binary \x02\x03";
  const std::string binary(kBinary, sizeof kBinary - 1);
  struct Case {
    const char* name;
    std::function<GMimeObject*()> make;
  } cases[] = {
      {"nested",
       [&] {
         return Multipart(
             "mixed",
             {Multipart("alternative", {MakeTextPart("plain", Text(3000)),
                                        MakeTextPart("html", "<p>" + Text(500) + "</p>")}),
              MakeTextPart("plain", binary), Multipart("related", {MakeTextPart("plain", "x")})});
       }},
      {"one level",
       [&] {
         return Multipart("mixed",
                          {MakeTextPart("plain", Text(100)), MakeTextPart("plain", binary)});
       }},
      // The inner multipart's stand-in (the first given) in a 7-bit text: found once too often.
      {"stand-in in the text",
       [&] {
         return Multipart(
             "mixed", {Multipart("alternative",
                                 {MakeTextPart("plain", "--=_5e1f0b3c9d7a00000000000000000000\n")}),
                       MakeTextPart("plain", "=_5e1f0b3c9d7a00000000000000000001")});
       }},
      {"no multipart", [&] { return MakeTextPart("plain", Text(200)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string once = Written(c.make, true);
    EXPECT_EQ(once, Written(c.make, false));
    EXPECT_EQ(once.find("boundary=\"=_5e1f0b3c9d7a"), std::string::npos);
    EXPECT_NE(once.find("boundaries"), std::string::npos);
  }
}

}  // namespace
