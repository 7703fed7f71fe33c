// What @kenjiuno/msgreader shows of each .msg file: one JSON line each with
// the subject, the body, whether it found HTML, and the recipients' names.
// The packages come from ~/.cache/msgcheck (../shared/tools/msgcheck/install.sh)
// or $MSGCHECK_MODULES.
const fs = require('fs');
const path = require('path');
const os = require('os');
const base = process.env.MSGCHECK_MODULES || path.join(os.homedir(), '.cache', 'msgcheck', 'node_modules');
const mod = require(path.join(base, '@kenjiuno', 'msgreader'));
const MsgReader = mod.default || mod;
for (const file of process.argv.slice(2)) {
  const out = { file };
  try {
    const bytes = fs.readFileSync(file);
    const f = new MsgReader(bytes).getFileData();
    if (f.error) out.error = String(f.error);
    out.subject = f.subject === undefined ? null : f.subject;
    out.body = f.body === undefined ? null : f.body;
    out.html = Boolean(f.html || f.bodyHtml);
    out.recipients = (f.recipients || []).map((r) => r.name === undefined ? null : r.name);
  } catch (e) {
    out.error = String(e && e.message ? e.message : e);
  }
  process.stdout.write(JSON.stringify(out) + '\n');
}
