// Reads .msg files with Apache POI's HSMF (the reader inside Apache Tika)
// and prints one JSON line per file: every getter and every chunk and
// property value POI decodes, with the exceptions they throw, and what a
// reader shows of the message.
//
//   java -cp poi.jar:poi-scratchpad.jar:. PoiCheck FILE.msg...
//
// Per file: "file"; "errors" (where, exception and message; a missing
// chunk is no error); "subject"; "body" (PidTagBody); "html" (whether there
// is one); "rtf_text" (the decompressed RTF read as text by the JDK's RTF
// reader, or null without RTF); "recipients" (name and address each);
// "attachments" (count); "embedded" (the attached messages, the same
// object each, nested).  Exit 0 when no file has an error, 1 otherwise.
import java.io.ByteArrayInputStream;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import javax.swing.text.DefaultStyledDocument;
import javax.swing.text.rtf.RTFEditorKit;
import org.apache.poi.hsmf.MAPIMessage;
import org.apache.poi.hsmf.datatypes.AttachmentChunks;
import org.apache.poi.hsmf.datatypes.ByteChunk;
import org.apache.poi.hsmf.datatypes.Chunk;
import org.apache.poi.hsmf.datatypes.ChunkGroupWithProperties;
import org.apache.poi.hsmf.datatypes.MAPIProperty;
import org.apache.poi.hsmf.datatypes.PropertyValue;
import org.apache.poi.hsmf.datatypes.RecipientChunks;
import org.apache.poi.hsmf.datatypes.StringChunk;
import org.apache.poi.hsmf.exceptions.ChunkNotFoundException;

public class PoiCheck {
  interface Call {
    Object get() throws Exception;
  }

  static final class View {
    final List<String> errors;
    final StringBuilder json = new StringBuilder();
    View(List<String> errors) { this.errors = errors; }
  }

  static String quote(String s) {
    if (s == null) return "null";
    StringBuilder b = new StringBuilder("\"");
    for (int i = 0; i < s.length(); ++i) {
      char c = s.charAt(i);
      if (c == '"' || c == '\\') b.append('\\').append(c);
      else if (c < 0x20) b.append(String.format("\\u%04x", (int) c));
      else b.append(c);
    }
    return b.append('"').toString();
  }

  // The value of one call; a missing chunk is null, anything else thrown is
  // an error of the file.
  static Object call(List<String> errors, String where, Call c) {
    try {
      return c.get();
    } catch (ChunkNotFoundException e) {
      return null;
    } catch (Throwable e) {
      String why = e.getClass().getName() + ": " + e.getMessage();
      if (e.getCause() != null) why += " (" + e.getCause().getClass().getName() + ": " + e.getCause().getMessage() + ")";
      errors.add(where + ": " + why);
      return null;
    }
  }

  // The text of an RTF document as the JDK's RTF reader sees it.
  static String rtfText(String rtf) throws Exception {
    RTFEditorKit kit = new RTFEditorKit();
    DefaultStyledDocument doc = new DefaultStyledDocument();
    kit.read(new ByteArrayInputStream(rtf.getBytes(StandardCharsets.ISO_8859_1)), doc, 0);
    return doc.getText(0, doc.getLength());
  }

  static void readProperties(List<String> errors, String where, ChunkGroupWithProperties g) {
    Map<MAPIProperty, List<PropertyValue>> props =
        (Map<MAPIProperty, List<PropertyValue>>) call(errors, where + "properties", g::getProperties);
    if (props == null) return;
    for (Map.Entry<MAPIProperty, List<PropertyValue>> e : props.entrySet())
      for (PropertyValue v : e.getValue())
        call(errors, where + "property " + e.getKey(), () -> String.valueOf(v.getValue()));
  }

  static void readChunks(List<String> errors, String where, Chunk[] chunks) {
    if (chunks == null) return;
    for (Chunk c : chunks) {
      if (c instanceof StringChunk)
        call(errors, where + "chunk " + c.getEntryName(), ((StringChunk) c)::getValue);
      else if (c instanceof ByteChunk)
        call(errors, where + "chunk " + c.getEntryName(), ((ByteChunk) c)::getValue);
    }
  }

  static String view(MAPIMessage m, List<String> errors, String where, int depth) {
    StringBuilder out = new StringBuilder("{");
    call(errors, where + "guess7BitEncoding", () -> { m.guess7BitEncoding(); return null; });
    String subject = (String) call(errors, where + "getSubject", m::getSubject);
    String body = (String) call(errors, where + "getTextBody", m::getTextBody);
    String html = (String) call(errors, where + "getHtmlBody", m::getHtmlBody);
    String rtf = (String) call(errors, where + "getRtfBody", m::getRtfBody);
    String rtfText = rtf == null ? null : (String) call(errors, where + "RTF text", () -> rtfText(rtf));
    call(errors, where + "getDisplayFrom", m::getDisplayFrom);
    call(errors, where + "getDisplayTo", m::getDisplayTo);
    call(errors, where + "getDisplayCC", m::getDisplayCC);
    call(errors, where + "getDisplayBCC", m::getDisplayBCC);
    call(errors, where + "getRecipientEmailAddressList", m::getRecipientEmailAddressList);
    call(errors, where + "getRecipientNamesList", m::getRecipientNamesList);
    call(errors, where + "getHeaders", m::getHeaders);
    call(errors, where + "getConversationTopic", m::getConversationTopic);
    call(errors, where + "getMessageClassEnum", m::getMessageClassEnum);
    call(errors, where + "getMessageDate", m::getMessageDate);
    call(errors, where + "getNameIdChunks", m::getNameIdChunks);
    if (m.getMainChunks() != null) {
      readChunks(errors, where, m.getMainChunks().getChunks());
      readProperties(errors, where, m.getMainChunks());
    }
    out.append("\"subject\":").append(quote(subject));
    out.append(",\"body\":").append(quote(body));
    out.append(",\"html\":").append(html != null);
    out.append(",\"rtf_text\":").append(quote(rtfText));
    out.append(",\"recipients\":[");
    RecipientChunks[] recipients = m.getRecipientDetailsChunks();
    for (int i = 0; recipients != null && i < recipients.length; ++i) {
      RecipientChunks r = recipients[i];
      String w = where + "recipient " + i + ": ";
      readChunks(errors, w, r.getChunks());
      readProperties(errors, w, r);
      String name = (String) call(errors, w + "getRecipientName", r::getRecipientName);
      String email = (String) call(errors, w + "getRecipientEmailAddress", r::getRecipientEmailAddress);
      out.append(i == 0 ? "" : ",").append("[").append(quote(name)).append(",").append(quote(email)).append("]");
    }
    out.append("]");
    AttachmentChunks[] attachments = m.getAttachmentFiles();
    int count = attachments == null ? 0 : attachments.length;
    out.append(",\"attachments\":").append(count).append(",\"embedded\":[");
    boolean first = true;
    for (int i = 0; i < count; ++i) {
      AttachmentChunks a = attachments[i];
      String w = where + "attachment " + i + ": ";
      readChunks(errors, w, a.getChunks());
      call(errors, w + "getEmbeddedAttachmentObject", a::getEmbeddedAttachmentObject);
      if (!a.isEmbeddedMessage() || depth > 32) continue;
      MAPIMessage e = (MAPIMessage) call(errors, w + "getEmbeddedMessage", a::getEmbeddedMessage);
      if (e == null) continue;
      out.append(first ? "" : ",").append(view(e, errors, w, depth + 1));
      first = false;
    }
    return out.append("]}").toString();
  }

  public static void main(String[] args) {
    boolean clean = true;
    for (String path : args) {
      List<String> errors = new ArrayList<>();
      String v = "null";
      try {
        MAPIMessage m = new MAPIMessage(new File(path));
        v = view(m, errors, "", 0);
      } catch (Throwable e) {
        errors.add("open: " + e.getClass().getName() + ": " + e.getMessage());
      }
      StringBuilder line = new StringBuilder("{\"file\":").append(quote(path)).append(",\"errors\":[");
      for (int i = 0; i < errors.size(); ++i) line.append(i == 0 ? "" : ",").append(quote(errors.get(i)));
      line.append("],\"view\":").append(v).append("}");
      System.out.println(line);
      if (!errors.isEmpty()) clean = false;
    }
    System.exit(clean ? 0 : 1);
  }
}
