#include <cstdio>
#include <string>
#include "storebuild.h"
using namespace pstbuild;
int main(int argc, char** argv) {
  StoreDesc d;
  std::string v = argc > 2 ? argv[2] : "unicode";
  d.options.variant = v == "ansi" ? Variant::kAnsi : v == "4k" ? Variant::kUnicode4k : Variant::kUnicode;
  std::string e = argc > 3 ? argv[3] : "permute";
  d.options.encoding = e == "none" ? Encoding::kNone : e == "cyclic" ? Encoding::kCyclic : Encoding::kPermute;
  Folder inbox; inbox.name = "Inbox"; inbox.containerClass = "IPF.Note";
  for (int i = 0; i < 3; ++i) {
    Message m; m.subject = "Hello " + std::to_string(i); m.senderName = "Alice"; m.senderEmail = "alice@example.com";
    m.body = "Body text " + std::to_string(i);
    m.deliveryTime = FileTime(2024, 1, 2, 3, 4, 5);
    Recipient r; r.displayName = "Bob"; r.email = "bob@example.com"; m.recipients.push_back(r);
    if (i == 1) { Attachment a; a.filename = "a.txt"; a.longFilename = "a.txt"; a.data = {'h','i'}; m.attachments.push_back(a); }
    inbox.messages.push_back(m);
  }
  Folder sub; sub.name = "Sub"; Message m; m.subject = "In sub"; sub.messages.push_back(m); inbox.subfolders.push_back(sub);
  d.folders.push_back(inbox);
  std::string err;
  if (!BuildStoreFile(d, argv[1], nullptr, &err)) { fprintf(stderr, "error: %s\n", err.c_str()); return 1; }
  return 0;
}
