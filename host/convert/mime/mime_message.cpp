#include "mime/mime_message.h"

#include <mutex>

#include "mime/mime_internal.h"
#include "mime/mime_text.h"

std::string MessageBytes(const MessageTree& m, uint32_t inherited, MimeContext* ctx) {
  const uint32_t cp = ctx->options->codepageOverrides ? ctx->options->codepage
                                                      : MessageCodepage(m.props, inherited);
  bool parsed = false;
  GMimeMessage* message = MakeMessageWithHeaders(m, cp, ctx, &parsed);
  ItemRendering shown;
  if (ctx->depth == 0 && ctx->options->rendering && ctx->options->rendering(m, &shown)) {
    ctx->shown = &shown;
    InternetAddressList* from = g_mime_message_get_from(message);
    InternetAddress* author =
        internet_address_list_length(from) == 0
            ? MailboxOrName(HeaderText(shown.fromName), HeaderText(shown.fromAddress))
            : nullptr;
    if (author != nullptr) {
      internet_address_list_add(from, author);
      g_object_unref(author);
    }
  }
  std::string entity;
  if (SmimeEntity(m, cp, ctx, &entity)) {
    // The signed or encrypted bytes go out as they are, after the headers.
    ctx->shown = nullptr;
    std::string out = HeaderBlock(message) + "MIME-Version: 1.0\r\n" + entity;
    g_object_unref(message);
    return out;
  }
  const MimePart body = MakeBodyTree(m, cp, ctx);
  ctx->shown = nullptr;
  if (!ctx->options->gmimeWriter) {
    // The message's header fields as GMime writes them (MIME-Version where giving it a body
    // puts it), then the body by the own writer.
    GMimePart* standIn = g_mime_part_new();
    g_mime_message_set_mime_part(message, GMIME_OBJECT(standIn));
    g_object_unref(standIn);
    std::string out;
    {
      // Its field values are folded with bare LFs.
      const std::string fields = HeaderBlock(message, true);
      out.reserve(fields.size() + 2048);
      for (size_t i = 0; i < fields.size(); ++i) {
        if (fields[i] == '\n' && (i == 0 || fields[i - 1] != '\r')) out.push_back('\r');
        out.push_back(fields[i]);
      }
    }
    if (WriteMimePart(body, &out)) {
      // A new message whose body is one part (not binary) ends in a line end, as GMime ends it;
      // one parsed from the stored headers does not.
      if (!parsed && !body.IsMultipart() && body.encoding != MimePart::Encoding::kBinary &&
          !body.Content().empty() && out.back() != '\n')
        out.append("\r\n");
      g_object_unref(message);
      return out;
    }
  }
  GMimeObject* object = MimePartObject(body);
  g_mime_message_set_mime_part(message, object);
  std::string out = WriteWithBoundaries(GMIME_OBJECT(message), object);
  g_object_unref(object);
  g_object_unref(message);
  return out;
}

bool WriteMimeMessage(const MessageTree& tree, const MimeOptions& options, MimeOutput* out,
                      std::string* error) {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
  out->warnings = tree.warnings;
  MimeContext ctx;
  ctx.top = &tree;
  ctx.options = &options;
  ctx.warnings = &out->warnings;
  out->bytes = MessageBytes(tree, options.codepage, &ctx);
  if (out->bytes.empty()) {
    *error = "nothing could be written";
    return false;
  }
  return true;
}
