#include "mime/mime_message.h"

#include <mutex>

#include "mime/mime_internal.h"
#include "mime/mime_text.h"

std::string MessageBytes(const MessageTree& m, uint32_t inherited, MimeContext* ctx) {
  const uint32_t cp = ctx->options->codepageOverrides ? ctx->options->codepage
                                                      : MessageCodepage(m.props, inherited);
  GMimeMessage* message = MakeMessageWithHeaders(m, cp, ctx);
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
  GMimeObject* body = MakeBodyTree(m, cp, ctx);
  ctx->shown = nullptr;
  g_mime_message_set_mime_part(message, body);
  std::string out = WriteWithBoundaries(GMIME_OBJECT(message), body);
  if (body != nullptr) g_object_unref(body);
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
