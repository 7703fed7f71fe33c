// The page of `pstfilter view`.  Store text only ever reaches the page as
// text (textContent, attribute values set one by one); the one HTML the
// page shows, a message's, is a document of its own in a sandboxed frame.
'use strict';

const ROW = 24, BLOCK = 200;
const state = {
  folders: [], folder: -1, sort: '', order: 'desc', total: 0,
  blocks: new Map(), pending: new Set(), selected: -1, address: '',
  mode: 'folder', hits: [],
};

function el(tag, props, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

// Every request carries the run's token, which the page's own address holds.
// (No cookie: a cookie of 127.0.0.1 goes to every port of it, so to any other
// local server this browser visits.)
const TOKEN = new URLSearchParams(location.search).get('t') || '';
function withToken(path) {
  return path + (path.includes('?') ? '&' : '?') + 't=' + encodeURIComponent(TOKEN);
}

async function api(path) {
  const r = await fetch(withToken(path), { credentials: 'omit' });
  const body = await r.json().catch(() => ({ error: 'no answer' }));
  body.httpStatus = r.status;
  return body;
}

function dateText(seconds) {
  if (!seconds) return '';
  return new Date(seconds * 1000).toISOString().slice(0, 16).replace('T', ' ');
}

function sizeText(n) {
  if (n < 1024) return n + ' B';
  if (n < 1048576) return (n / 1024).toFixed(n < 10240 ? 1 : 0) + ' KB';
  return (n / 1048576).toFixed(1) + ' MB';
}

function status(text) { document.getElementById('status').textContent = text; }

// ---- folder tree ----------------------------------------------------------

async function loadTree() {
  const tree = await api('api/tree');
  state.folders = tree.folders;
  document.getElementById('store').textContent = tree.store.split('/').pop();
  status(tree.items + ' items');
  const nav = document.getElementById('tree');
  nav.replaceChildren();
  const branch = (ids) => el('ul', {}, ...ids.map((id) => {
    const f = tree.folders[id];
    const li = el('li', { 'data-folder': id },
      el('div', { class: 'folder', onclick: () => openFolder(id) },
        el('span', { class: 'name', text: f.name || '(unnamed)' }),
        el('span', { class: 'count', text: String(f.count) })));
    if (f.children.length) li.append(branch(f.children));
    return li;
  }));
  const tops = tree.folders.map((f, i) => (f.parent < 0 ? i : -1)).filter((i) => i >= 0);
  nav.append(branch(tops));
  return tree;
}

// ---- message list (rows drawn as they scroll) -----------------------------

function openFolder(id, keepHash) {
  state.mode = 'folder';
  state.folder = id;
  state.blocks.clear();
  state.pending.clear();
  state.selected = -1;
  state.total = state.folders[id] ? state.folders[id].count : 0;
  for (const f of document.querySelectorAll('#tree .folder')) f.classList.remove('current');
  const li = document.querySelector(`#tree li[data-folder="${id}"] > .folder`);
  if (li) li.classList.add('current');
  const rows = document.getElementById('rows');
  rows.scrollTop = 0;
  for (const r of rows.querySelectorAll('.row, .hit')) r.remove();
  document.getElementById('spacer').style.height = state.total * ROW + 'px';
  if (!keepHash) setHash();
  return draw();
}

function fetchBlock(b) {
  if (state.blocks.has(b) || state.pending.has(b)) return Promise.resolve();
  state.pending.add(b);
  const folder = state.folder, sort = state.sort, order = state.order;
  return api(`api/list?folder=${folder}&sort=${sort}&order=${order}&offset=${b * BLOCK}&limit=${BLOCK}`)
    .then((page) => {
      if (folder !== state.folder || sort !== state.sort || order !== state.order) return;
      state.pending.delete(b);
      state.blocks.set(b, page.rows || []);
      state.total = page.total;
      draw();
    });
}

function rowAt(i) {
  const block = state.blocks.get(Math.floor(i / BLOCK));
  return block ? block[i % BLOCK] : undefined;
}

function draw() {
  if (state.mode !== 'folder') return Promise.resolve();
  const rows = document.getElementById('rows');
  const first = Math.max(0, Math.floor(rows.scrollTop / ROW) - 10);
  const last = Math.min(state.total, Math.ceil((rows.scrollTop + rows.clientHeight) / ROW) + 10);
  const waits = [];
  for (let b = Math.floor(first / BLOCK); b * BLOCK < last; ++b)
    if (!state.blocks.has(b)) waits.push(fetchBlock(b));
  const shown = new Map();
  for (const r of rows.querySelectorAll('.row')) {
    const i = Number(r.dataset.index);
    if (i < first || i >= last || !rowAt(i)) r.remove(); else shown.set(i, r);
  }
  for (let i = first; i < last; ++i) {
    const item = rowAt(i);
    if (!item) continue;
    let r = shown.get(i);
    if (!r) {
      r = el('div', { class: 'row' + (item.attachment ? ' attach' : ''), 'data-index': i, 'data-key': item.key, onclick: () => select(i) },
        el('span', { class: 'date', text: dateText(item.date) }),
        el('span', { class: 'sender', text: item.sender }),
        el('span', { class: 'subject', text: item.subject || '(no subject)' }),
        el('span', { class: 'size', text: sizeText(item.size) }));
      r.style.top = i * ROW + 'px';
      rows.append(r);
    }
    r.classList.toggle('selected', i === state.selected);
  }
  return Promise.all(waits);
}

function sortBy(name) {
  if (state.sort === name) state.order = state.order === 'desc' ? 'asc' : 'desc';
  else { state.sort = name; state.order = name === 'date' || name === 'size' ? 'desc' : 'asc'; }
  for (const b of document.querySelectorAll('#columns button')) {
    b.classList.toggle('sorted', b.dataset.sort === state.sort);
    b.classList.toggle('asc', state.order === 'asc');
  }
  if (state.mode === 'folder' && state.folder >= 0) openFolder(state.folder);
}

async function select(i) {
  const count = state.mode === 'folder' ? state.total : state.hits.length;
  if (i < 0 || i >= count) return;
  state.selected = i;
  const rows = document.getElementById('rows');
  if (state.mode === 'folder') {
    if (i * ROW < rows.scrollTop) rows.scrollTop = i * ROW;
    else if ((i + 1) * ROW > rows.scrollTop + rows.clientHeight) rows.scrollTop = (i + 1) * ROW - rows.clientHeight;
    await fetchBlock(Math.floor(i / BLOCK));
    draw();
    const item = rowAt(i);
    if (item) showItem(item.key);
  } else {
    for (const h of rows.querySelectorAll('.hit')) h.classList.toggle('selected', Number(h.dataset.index) === i);
    const hit = rows.querySelector(`.hit[data-index="${i}"]`);
    if (hit) hit.scrollIntoView({ block: 'nearest' });
    showItem(state.hits[i].key);
  }
}

// ---- the message ----------------------------------------------------------

function setHash() {
  const parts = [];
  if (state.folder >= 0) parts.push('folder=' + state.folder);
  if (state.address) parts.push('item=' + state.address);
  history.replaceState(null, '', '#' + parts.join('&'));
}

async function showItem(address, remote) {
  state.address = address;
  setHash();
  const box = document.getElementById('message');
  const m = await api('api/item/' + address);
  if (state.address !== address) return;
  box.replaceChildren();
  if (m.error) { box.append(el('div', { class: 'note', text: m.error })); return; }
  box.dataset.address = address;
  box.dataset.kind = m.kind;
  box.append(el('div', { class: 'subject', text: m.subject || '(no subject)' }));
  const headers = el('table', { class: 'headers' });
  for (const [name, value] of [['From', m.from], ['To', m.to], ['Cc', m.cc], ['Date', m.date], ['Recovered', m.recovered]])
    if (value) headers.append(el('tr', {}, el('th', { text: name }), el('td', { class: name.toLowerCase(), text: value })));
  box.append(headers);
  const actions = el('div', { class: 'actions' });
  for (const f of m.files)
    actions.append(el('a', { href: withToken(`api/file/${address}.${f}`), download: '', class: 'file-' + f, text: '.' + f }));
  if (m.bodies.some((b) => b.html) && !remote)
    actions.append(el('button', { class: 'remote', onclick: () => showItem(address, true), text: 'Show remote content' }));
  if (!m.attached)
    actions.append(el('button', { class: 'properties', onclick: () => showProperties(m.key), text: 'Properties' }));
  actions.append(el('button', { class: 'all-headers', onclick: () => showHeaders(m), text: 'All headers' }));
  box.append(actions);
  const parts = el('div', { class: 'parts' });
  for (const p of m.parts) {
    const label = (p.name || p.type) + ' (' + sizeText(p.size) + ')';
    if (p.message) parts.append(el('button', { class: 'attached', onclick: () => showItem(p.message), text: '\u2709 ' + label }));
    else parts.append(el('a', { class: 'attachment', href: withToken(`api/item/${address}/part/${p.index}`), download: '', text: label }));
  }
  if (m.parts.length) box.append(parts);
  // Each HTML body in a frame of its own: sandbox with no allowances (no
  // script, no forms, no plugins, an origin of its own); its address holds
  // the message's key, never the token.
  m.bodies.forEach((b, n) => box.append(b.html
    ? el('iframe', { class: 'body', sandbox: '', referrerpolicy: 'no-referrer', 'data-body': n,
      src: `api/item/${address}/html?k=${m.htmlKey}&n=${n}${remote ? '&remote=1' : ''}` })
    : el('pre', { class: 'body', 'data-body': n, text: b.text })));
  if (!m.bodies.length) box.append(el('pre', { class: 'body' }));
}

function showHeaders(m) {
  const box = document.getElementById('message');
  const t = el('table', { class: 'props all' });
  for (const [name, value] of m.headers) t.append(el('tr', {}, el('th', { text: name }), el('td', { class: 'value', text: value })));
  for (const b of box.querySelectorAll('.body')) b.remove();
  box.append(t);
}

async function showProperties(key) {
  const box = document.getElementById('message');
  const r = await api(`api/item/${key}/props`);
  const t = el('table', { class: 'props' },
    el('tr', {}, ...['Where', 'Tag', 'Name', 'Type', 'Value'].map((h) => el('th', { text: h }))));
  for (const p of r.properties || [])
    t.append(el('tr', {}, el('td', { text: p.where }), el('td', { class: 'tag', text: p.tag }),
      el('td', { text: p.name }), el('td', { text: p.type }), el('td', { class: 'value', text: p.value })));
  for (const b of box.querySelectorAll('.body')) b.remove();
  t.classList.add('body');
  box.append(t);
}

// ---- search ---------------------------------------------------------------

// The snippet's matches lie between U+0001 and U+0002: text nodes, and
// <mark> elements holding text nodes.
function marked(snippet) {
  const out = el('div', { class: 'snippet' });
  let inMark = false;
  for (const piece of snippet.split(/([\u0001\u0002])/)) {
    if (piece === '\u0001') inMark = true;
    else if (piece === '\u0002') inMark = false;
    else if (piece) out.append(inMark ? el('mark', { text: piece }) : document.createTextNode(piece));
  }
  return out;
}

async function search(text) {
  if (!text.trim()) { openFolder(state.folder); return; }
  const r = await api('api/search?q=' + encodeURIComponent(text));
  if (r.httpStatus === 202) {
    status(`indexing: ${r.done} of ${r.listed}`);
    setTimeout(() => search(text), 500);
    return;
  }
  if (r.error) { status(r.error); return; }
  status(r.total + ' found');
  state.mode = 'search';
  state.hits = r.hits;
  state.selected = -1;
  const rows = document.getElementById('rows');
  for (const e of rows.querySelectorAll('.row, .hit')) e.remove();
  document.getElementById('spacer').style.height = '0';
  r.hits.forEach((h, i) => rows.append(el('div', { class: 'hit', 'data-index': i, 'data-key': h.key, onclick: () => select(i) },
    el('div', { class: 'subject', text: h.subject || '(no subject)' }),
    el('div', { class: 'meta', text: `${h.sender} \u00b7 ${dateText(h.date)} \u00b7 ${h.folder}` }),
    marked(h.snippet || ''))));
}

// ---- keys and start -------------------------------------------------------

document.addEventListener('keydown', (e) => {
  if (e.target.tagName === 'INPUT') {
    if (e.key === 'Enter') search(e.target.value);
    if (e.key === 'Escape') { e.target.blur(); }
    return;
  }
  if (e.key === 'j' || e.key === 'ArrowDown') { select(state.selected + 1); e.preventDefault(); }
  else if (e.key === 'k' || e.key === 'ArrowUp') { select(Math.max(0, state.selected - 1)); e.preventDefault(); }
  else if (e.key === 'Enter' && state.selected >= 0) select(state.selected);
  else if (e.key === '/') { document.getElementById('search').focus(); e.preventDefault(); }
});

document.getElementById('rows').addEventListener('scroll', () => draw());
for (const b of document.querySelectorAll('#columns button')) b.addEventListener('click', () => sortBy(b.dataset.sort));

// The address names the folder and the item: a bookmark (or an address
// typed in) opens them.
async function followHash(tree) {
  const hash = new URLSearchParams(location.hash.slice(1));
  let folder = Number(hash.get('folder'));
  if (!hash.has('folder') || !(folder >= 0 && folder < tree.folders.length)) {
    // The first folder with items, else the first.
    folder = Math.max(0, tree.folders.findIndex((f) => f.count > 0));
  }
  const item = hash.get('item');
  if (folder !== state.folder || state.mode !== 'folder') await openFolder(folder, true);
  if (item && item !== state.address) await showItem(item);
}

(async () => {
  const tree = await loadTree();
  sortBy('date');
  await followHash(tree);
  window.addEventListener('hashchange', () => followHash(tree));
  document.body.dataset.ready = '1';
})();
