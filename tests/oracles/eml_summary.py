#!/usr/bin/python3
"""Python's email parser (policy default) as an oracle for .eml files.

usage: eml_summary.py FILE.eml...

Prints, per file, lines the tests look for:
  file NAME
  defect PATH CLASS           every defect the parser reports (none for a sound file),
                              a header's as "defect PATH NAME: CLASS"
  header NAME: VALUE          top-level headers, decoded (RFC 2047), in order
  part PATH TYPE [charset=..] [filename=..] [cid=..] [disposition=..] [sha256=..]
  text PATH LINE              each line of a text part, decoded by its charset
  long PATH                   a line over 998 octets, or one not ending in CRLF
PATH is the part's place: "1", "1.2", ...; an attached message's parts
continue below its part ("2.1").
"""
import email
import email.policy
import hashlib
import sys


def walk(msg, path, out):
    for d in msg.defects:
        out.append(f"defect {path} {type(d).__name__}")
    for name in msg.keys():
        for d in getattr(msg[name], "defects", ()):
            out.append(f"defect {path} {name}: {type(d).__name__}")
    ctype = msg.get_content_type()
    fields = [f"part {path} {ctype}"]
    if msg.get_content_charset():
        fields.append(f"charset={msg.get_content_charset()}")
    if msg.get_filename():
        fields.append(f"filename={msg.get_filename()}")
    if msg.get("Content-ID"):
        fields.append(f"cid={str(msg.get('Content-ID')).strip()}")
    if msg.get_content_disposition():
        fields.append(f"disposition={msg.get_content_disposition()}")
    if ctype == "message/rfc822":
        out.append(" ".join(fields))
        inner = msg.get_payload(0)
        for name, value in inner.items():
            out.append(f"header {path} {name}: {value}")
        walk(inner, f"{path}.1", out)
        return
    if msg.is_multipart():
        out.append(" ".join(fields))
        for i, p in enumerate(msg.iter_parts(), 1):
            walk(p, f"{path}.{i}", out)
        return
    payload = msg.get_payload(decode=True) or b""
    fields.append(f"sha256={hashlib.sha256(payload).hexdigest()}")
    out.append(" ".join(fields))
    if msg.get_content_maintype() == "text":
        for line in msg.get_content().splitlines():
            out.append(f"text {path} {line}")


def main(paths):
    for p in paths:
        raw = open(p, "rb").read()
        out = [f"file {p}"]
        for line in raw.split(b"\n")[:-1]:
            if len(line) > 999 or not line.endswith(b"\r"):
                out.append("long")
                break
        msg = email.message_from_bytes(raw, policy=email.policy.default)
        for name, value in msg.items():
            out.append(f"header {name}: {value}")
        walk(msg, "1", out)
        print("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1:])
