// A PROPFIND's multistatus (RFC 4918 section 14.16) read with libxml2:
// no network, no entities substituted, no DTD loaded and a document with a
// document type refused, so a server's answer can neither reach out nor grow.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstring>

#include "dav/dav_client.h"

namespace {

constexpr int kDepthBound = 16;

bool Is(const xmlNode* n, const char* ns, const char* name) {
  return n->type == XML_ELEMENT_NODE && n->ns != nullptr && n->ns->href != nullptr &&
         std::strcmp(reinterpret_cast<const char*>(n->ns->href), ns) == 0 &&
         std::strcmp(reinterpret_cast<const char*>(n->name), name) == 0;
}

std::string QualifiedName(const xmlNode* n) {
  std::string ns = n->ns && n->ns->href ? reinterpret_cast<const char*>(n->ns->href) : "";
  return ns + " " + reinterpret_cast<const char*>(n->name);
}

std::string Text(const xmlNode* n) {
  xmlChar* t = xmlNodeGetContent(n);
  std::string s = t ? reinterpret_cast<const char*>(t) : "";
  xmlFree(t);
  size_t a = s.find_first_not_of(" \t\r\n");
  size_t b = s.find_last_not_of(" \t\r\n");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// Every DAV:href below `n`, at most kDepthBound levels down.
void Hrefs(const xmlNode* n, int depth, std::vector<std::string>* out) {
  if (depth > kDepthBound) return;
  for (const xmlNode* c = n->children; c; c = c->next) {
    if (Is(c, "DAV:", "href"))
      out->push_back(Text(c));
    else if (c->type == XML_ELEMENT_NODE)
      Hrefs(c, depth + 1, out);
  }
}

// A propstat's status line says 200.
bool Fine(const xmlNode* propstat) {
  for (const xmlNode* c = propstat->children; c; c = c->next)
    if (Is(c, "DAV:", "status")) {
      const std::string line = Text(c);
      const size_t blank = line.find(' ');
      return blank != std::string::npos && line.compare(blank + 1, 3, "200") == 0;
    }
  return false;
}

void ReadResponse(const xmlNode* response, DavResource* r) {
  for (const xmlNode* c = response->children; c; c = c->next) {
    if (Is(c, "DAV:", "href")) {
      r->href = Text(c);
      continue;
    }
    if (!Is(c, "DAV:", "propstat") || !Fine(c)) continue;
    for (const xmlNode* prop = c->children; prop; prop = prop->next) {
      if (!Is(prop, "DAV:", "prop")) continue;
      for (const xmlNode* p = prop->children; p; p = p->next) {
        if (p->type != XML_ELEMENT_NODE) continue;
        if (Is(p, "DAV:", "resourcetype")) {
          for (const xmlNode* t = p->children; t; t = t->next)
            if (t->type == XML_ELEMENT_NODE) r->types.push_back(QualifiedName(t));
        } else if (Is(p, "DAV:", "displayname")) {
          r->displayName = Text(p);
        } else {
          std::vector<std::string> hrefs;
          Hrefs(p, 0, &hrefs);
          for (std::string& h : hrefs) r->hrefs.emplace_back(QualifiedName(p), std::move(h));
        }
      }
    }
  }
}

}  // namespace

bool DavParseMultistatus(const std::string& xml, std::vector<DavResource>* out) {
  out->clear();
  if (xml.size() > static_cast<size_t>(INT32_MAX)) return false;
  xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "answer.xml", nullptr,
                              XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (doc == nullptr) return false;
  // A document type could declare entities that grow as they are read: a
  // multistatus has none.
  const xmlNode* root = xmlDocGetRootElement(doc);
  const bool ok = doc->intSubset == nullptr && root != nullptr && Is(root, "DAV:", "multistatus");
  if (ok)
    for (const xmlNode* c = root->children; c; c = c->next)
      if (Is(c, "DAV:", "response")) ReadResponse(c, &out->emplace_back());
  xmlFreeDoc(doc);
  return ok;
}
