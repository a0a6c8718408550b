// The page script: draws what the interface renders and reports what the user does.
//
// The interface (C++) holds all state. Each render message carries the HTML of
// #root; this script patches the DOM with morphdom, applies the properties the
// markup cannot carry, and carries out the render's instructions (focus, dialogs,
// print). Every user event goes back with the target's value, checked state and key.
//
// Events and renders acknowledge each other. Each event carries a number (`n`,
// rising through the page's life) and each render names the last event the
// interface had seen when it made the render (`seen`, for the page `page`). A
// change the user makes to a field (input, change) takes a number too, sent or
// not; until a render has seen that number, renders leave the field's value and
// checked state as the user left them, focused or not. A render made before the
// user's latest keystrokes never reverts them.
//
// Transport: inside the window, a WebKit script message handler "tolvan" takes our
// messages and the window calls window.__tolvanReceive(text) with its own; served
// by tolvan-serve, a WebSocket on the same origin at /ws. Both carry the same JSON.
import morphdom from 'morphdom';

const root = document.getElementById('root');

let post = () => {};        // sends one message text to the interface
let serveMode = false;      // served over loopback: asset addresses go through /asset/
const failedImages = new Set();  // src values of images that failed to load
let renders = 0;

// This page's name in the event numbering: a render made for an earlier page (a
// reload) has seen none of this page's events.
const pageId = Array.from(crypto.getRandomValues(new Uint8Array(8)), (b) => b.toString(16).padStart(2, '0')).join('');
let numbered = 0;         // the last number given to an event or a change
// The fields the user has changed, by key (see fieldKey), with the number of the
// latest change. A render that has seen that number may set the field again.
const changes = new Map();

function send(message) {
  post(JSON.stringify(message));
}

// ---- events ---------------------------------------------------------------

function hasValue(el) {
  return el != null && typeof el.value === 'string' && !(el instanceof HTMLDialogElement);
}

// Sends the event to the handler named on `el`; gives its number, or 0 when `el`
// has no handler for it.
function sendEvent(el, type, source, key) {
  const id = el.getAttribute('data-on-' + type);
  if (id == null) return 0;
  // The value of the element that handles the event when it has one (a field, a
  // button), else of the element the event came from (a field inside a form).
  let value = '';
  let checked = false;
  if (el instanceof HTMLDialogElement) {
    value = el.returnValue || '';
  } else {
    const from = hasValue(el) ? el : (hasValue(source) ? source : el);
    value = hasValue(from) ? from.value : '';
    checked = !!from.checked;
  }
  numbered += 1;
  send({ t: 'event', n: numbered, h: id, type, value, checked, key: key || '' });
  return numbered;
}

// A field is known by its id, else by the handler it reports to, else by itself:
// a patch that replaces the element keeps the first two.
function fieldKey(el) {
  if (el.id) return '#' + el.id;
  for (const type of ['input', 'change', 'keyup', 'keydown']) {
    const h = el.getAttribute('data-on-' + type);
    if (h != null) return 'on-' + type + ':' + h;
  }
  return el;
}

function fieldOf(key) {
  if (typeof key !== 'string') return key.isConnected && root.contains(key) ? key : null;
  if (key.startsWith('#')) {
    const el = document.getElementById(key.slice(1));
    return el && root.contains(el) ? el : null;
  }
  const colon = key.indexOf(':');
  const type = key.slice(3, colon);
  const h = key.slice(colon + 1);
  for (const el of root.querySelectorAll('[data-on-' + type + ']')) {
    if (el.getAttribute('data-on-' + type) === h) return el;
  }
  return null;
}

function isField(el) {
  return el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement || el instanceof HTMLSelectElement;
}

// A press and its release on the same handler make a click even when a patch
// replaced the pressed element in between: the browser then clicks no element, or
// one the user did not aim at. The click goes by handler id, the one the press was
// aimed at, and the browser's own click of that gesture is not reported.
let pressed = null;  // { el, id } of the element a pointer press is on
let pressClicked = false;

document.addEventListener('pointerdown', (e) => {
  const el = e.target instanceof Element ? e.target.closest('[data-on-click]') : null;
  pressed = el && root.contains(el) ? { el, id: el.getAttribute('data-on-click') } : null;
}, true);

document.addEventListener('pointerup', (e) => {
  const press = pressed;
  pressed = null;
  if (press == null || press.el.isConnected) return;
  const el = e.target instanceof Element ? e.target.closest('[data-on-click]') : null;
  if (!el || !root.contains(el) || el.getAttribute('data-on-click') !== press.id || el.disabled) return;
  sendEvent(el, 'click', el, '');
  pressClicked = true;
  setTimeout(() => { pressClicked = false; }, 0);
}, true);

function onEvent(e) {
  if (!(e.target instanceof Element)) return;
  if (e.type === 'click' && pressClicked) {
    pressClicked = false;
    return;
  }
  if (e.type === 'submit') {
    const form = e.target;
    if (!(form instanceof HTMLFormElement && form.method === 'dialog')) e.preventDefault();
  }
  // A text field's text comes with its input events; its change event tells nothing new.
  const changed = isField(e.target) && root.contains(e.target) &&
    (e.type === 'input' || (e.type === 'change' && !isTextField(e.target)));
  const el = e.target.closest('[data-on-' + e.type + ']');
  const sent = el && root.contains(el) ? sendEvent(el, e.type, e.target, e.key) : 0;
  // The change holds against renders until one has seen it: its own event when
  // one went out, else any later one.
  if (changed) changes.set(fieldKey(e.target), sent || ++numbered);
  if (!sent) return;
  // A field marked data-clear-on-enter (the scan field) hands its text over with
  // the release of Enter and empties itself at once, before the next key: a
  // scanner's next code must start in an empty field, not wait for a render
  // that would wipe the characters typed meanwhile. Blank text stays.
  if (e.type === 'keyup' && e.key === 'Enter' && el === e.target && el.hasAttribute('data-clear-on-enter') &&
      isTextField(el) && el.value.trim() !== '') {
    el.value = '';
    changes.set(fieldKey(el), sent);
  }
}

for (const type of ['click', 'input', 'change', 'keyup', 'keydown', 'submit']) {
  document.addEventListener(type, onEvent);
}
document.addEventListener('focusout', onEvent, true);

// A press outside an element that asks for it (an open drop-down).
document.addEventListener('pointerdown', (e) => {
  for (const el of root.querySelectorAll('[data-on-outside]')) {
    if (!el.contains(e.target)) sendEvent(el, 'outside', e.target, '');
  }
}, true);

// ---- dialogs --------------------------------------------------------------
// Declarative: <dialog data-open="1|0" data-dismissible="0">. The script opens and
// closes them after each patch; the user's close reaches the close handler.

const quietClose = new WeakSet();  // dialogs closed by the interface: no report

function closeQuietly(dialog) {
  quietClose.add(dialog);
  dialog.close();
}

function showModal(dialog) {
  try {
    dialog.showModal();
  } catch (err) {
    // Not connected, or open without being modal; the next render tries again.
  }
}

document.addEventListener('cancel', (e) => {
  const d = e.target;
  if (d instanceof HTMLDialogElement && d.getAttribute('data-dismissible') === '0') e.preventDefault();
}, true);

document.addEventListener('close', (e) => {
  const d = e.target;
  if (!(d instanceof HTMLDialogElement)) return;
  if (quietClose.has(d)) {
    quietClose.delete(d);
    return;
  }
  // A sheet that may not be dismissed stays: should the browser close it anyway
  // (a repeated Escape it will not let us refuse), it opens again.
  if (d.getAttribute('data-dismissible') === '0' && d.getAttribute('data-open') === '1' && d.isConnected) {
    showModal(d);
    return;
  }
  if (root.contains(d)) sendEvent(d, 'close', d, '');
}, true);

function syncDialogs() {
  for (const d of root.querySelectorAll('dialog[data-open]')) {
    const wanted = d.getAttribute('data-open') === '1';
    if (wanted) {
      if (!d.open) {
        showModal(d);
      } else if (!d.matches(':modal')) {
        // Moved in the tree by a patch, which takes a dialog out of the top layer.
        closeQuietly(d);
        showModal(d);
      }
    } else if (d.open) {
      closeQuietly(d);
    }
  }
}

// ---- images ---------------------------------------------------------------

document.addEventListener('error', (e) => {
  const img = e.target;
  if (!(img instanceof HTMLImageElement)) return;
  failedImages.add(img.getAttribute('src'));
  img.style.display = 'none';
}, true);

// ---- patching -------------------------------------------------------------

const TEXT_LIKE = new Set(['checkbox', 'radio', 'button', 'submit', 'reset', 'file', 'image', 'color']);

function isTextField(el) {
  if (el instanceof HTMLTextAreaElement) return true;
  return el instanceof HTMLInputElement && !TEXT_LIKE.has(el.type);
}

// Dialogs with a close handler are matched by it even without an id, so an open
// one is patched in place, never made anew.
function getNodeKey(node) {
  if (node.nodeType !== 1) return undefined;
  const id = node.getAttribute('id');
  if (id) return id;
  if (node.nodeName === 'DIALOG') {
    const onClose = node.getAttribute('data-on-close');
    if (onClose) return 'dialog:' + onClose;
  }
  return undefined;
}

// The fields holding a change this render has not seen, with what the user left
// in them. Changes it has seen are forgotten.
function heldFields(seen) {
  const held = new Map();
  for (const [key, n] of changes) {
    const el = n > seen ? fieldOf(key) : null;
    if (el == null) {
      changes.delete(key);
      continue;
    }
    held.set(el, { key, value: el.value, checked: el.checked });
  }
  return held;
}

// Gives `el` the style that `rendered` asks for (data-style), and hides an image
// that failed to load, through the CSS object model: the page's policy refuses
// style attributes, written or parsed.
function styleLive(el, rendered) {
  const want = rendered.getAttribute('data-style') ?? '';
  const failed = el.nodeName === 'IMG' && failedImages.has(rendered.getAttribute('src'));
  if (want === '' && !failed && !el.hasAttribute('style')) return;
  const probe = document.createElement('div').style;
  probe.cssText = want;
  if (failed) probe.display = 'none';
  if (el.style.cssText !== probe.cssText) el.style.cssText = probe.cssText;
}

function patch(html, focus, seen) {
  const held = heldFields(seen);
  const active = document.activeElement;
  const kept = active && root.contains(active) && isTextField(active) ? active : null;
  // The focused field keeps the user's text and caret unless this render says to
  // replace them (after a scan, say) and has seen all the user typed into it.
  const replace = !!(focus && focus.replaceValue && kept && kept.id && kept.id === focus.id && !held.has(kept));
  const protectedField = kept && !replace ? kept : null;
  const caret = kept ? { start: kept.selectionStart, end: kept.selectionEnd, dir: kept.selectionDirection } : null;
  const keptValue = kept ? kept.value : '';
  let autofocus = null;
  let standInLeft = false;

  morphdom(root, '<div id="root">' + html + '</div>', {
    childrenOnly: true,
    getNodeKey,
    onBeforeElUpdated(fromEl, toEl) {
      // A keyed element the page holds exactly as rendered: left as it is.
      if (toEl.hasAttribute('data-keep')) return false;
      // The style goes onto the live element through the object model, and the new
      // element is given the same: the patch never writes a style attribute, which
      // the page's policy refuses.
      styleLive(fromEl, toEl);
      if (fromEl.hasAttribute('style')) toEl.style.cssText = fromEl.style.cssText;
      if (fromEl === protectedField || held.has(fromEl)) {
        if (fromEl.hasAttribute('value')) toEl.setAttribute('value', fromEl.getAttribute('value'));
        else toEl.removeAttribute('value');
        toEl.value = fromEl.value;
        if (held.has(fromEl) && 'checked' in fromEl) {
          toEl.toggleAttribute('checked', fromEl.hasAttribute('checked'));
          toEl.checked = fromEl.checked;
        }
        return true;
      }
      // An open dialog stays open through the patch; data-open decides after it.
      if (fromEl.nodeName === 'DIALOG' && fromEl.open) toEl.setAttribute('open', '');
      // An unchanged element compares equal and is left alone, children and all.
      if (fromEl.isEqualNode(toEl)) return false;
      return true;
    },
    onNodeAdded(node) {
      if (node.nodeType === 1 && (node.hasAttribute('data-keep') || node.querySelector('[data-keep]'))) {
        standInLeft = true;
      }
      if (autofocus == null && node.nodeType === 1) {
        autofocus = node.hasAttribute('autofocus') ? node : node.querySelector('[autofocus]');
      }
      return node;
    },
  });

  // A held field keeps what the user left in it (the patch sets a drop-down's
  // choice from its options), and one the patch made anew in its place gets it back.
  const restore = (el, was) => {
    if (isTextField(el) || el instanceof HTMLSelectElement) {
      if (el.value !== was.value) el.value = was.value;
    } else if (el.checked !== was.checked) {
      el.checked = was.checked;
    }
  };
  for (const [old, was] of held) {
    if (old.isConnected) {
      restore(old, was);
      continue;
    }
    held.delete(old);
    const now = fieldOf(was.key);
    if (now == null || held.has(now)) continue;
    restore(now, was);
    held.set(now, was);
  }
  // Properties that attributes do not set on a live element.
  for (const el of root.querySelectorAll('[data-prop-value]')) {
    if (el === protectedField || held.has(el)) continue;
    const v = el.getAttribute('data-prop-value');
    if (el.value !== v) el.value = v;
  }
  for (const el of root.querySelectorAll('[data-prop-checked]')) {
    if (held.has(el)) continue;
    el.checked = el.getAttribute('data-prop-checked') === '1';
  }
  for (const el of root.querySelectorAll('[data-prop-disabled]')) {
    el.disabled = el.getAttribute('data-prop-disabled') === '1';
  }
  // The elements the patch added (the ones it updated have theirs already).
  for (const el of root.querySelectorAll('[data-style]')) styleLive(el, el);
  if (failedImages.size > 0) {
    for (const img of root.querySelectorAll('img')) styleLive(img, img);
  }

  // A patch that moved or remade the focused field gives the focus, the text and
  // the caret back.
  if (kept && document.activeElement !== kept) {
    const target = kept.isConnected ? kept : (kept.id ? document.getElementById(kept.id) : null);
    if (target && isTextField(target) && !target.disabled) {
      if (target !== kept && !replace) target.value = keptValue;
      target.focus();
      if (!replace && caret && caret.start != null) {
        try { target.setSelectionRange(caret.start, caret.end, caret.dir || 'none'); } catch (err) { /* type without a caret */ }
      }
    }
  }

  syncDialogs();

  // A stand-in for an element this page does not hold (it should never happen):
  // the interface sends everything again.
  if (standInLeft) send({ t: 'resync' });

  // A render that has not seen all the user did moves no focus: the user's
  // next keys go where the user put them.
  if (seen < numbered) return;
  if (focus && focus.id) {
    const el = document.getElementById(focus.id);
    if (el) {
      if (document.activeElement !== el) el.focus();
      if (focus.replaceValue && 'value' in el && !held.has(el)) {
        const v = el.getAttribute('data-prop-value') ?? el.getAttribute('value') ?? '';
        if (el.value !== v) el.value = v;
      }
      if (focus.select && typeof el.select === 'function') el.select();
    }
  } else if (autofocus && autofocus.isConnected && !autofocus.closest('dialog:not([open])')) {
    autofocus.focus();
  }
}

function onRender(message) {
  let html = typeof message.html === 'string' ? message.html : '';
  if (serveMode) {
    // The loopback server has no asset scheme; it serves the same files under /asset/.
    html = html.replaceAll(' src="asset://localhost/', ' src="/asset/');
  }
  const started = performance.now();
  // A render made for another page (before this one said it was ready) has seen
  // none of this page's events.
  const seen = message.page === pageId && Number.isSafeInteger(message.seen) ? message.seen : 0;
  patch(html, message.focus || null, seen);
  window.__tolvanPatchMs = performance.now() - started;
  renders += 1;
  window.__tolvanRenders = renders;
  document.dispatchEvent(new CustomEvent('tolvan:rendered'));
  if (message.print) window.print();
}

function receive(text) {
  window.__tolvanReceivedAt = performance.now();
  let message;
  try {
    message = JSON.parse(text);
  } catch (err) {
    return;
  }
  if (message == null || typeof message !== 'object') return;
  if (message.t === 'render') {
    onRender(message);
  } else if (message.t === 'confirm') {
    const ok = window.confirm(String(message.text ?? ''));
    send({ t: 'confirm', id: message.id, ok: !!ok });
  }
}

// ---- connection -----------------------------------------------------------

function ready() {
  send({ t: 'ready', online: navigator.onLine, page: pageId });
}

window.addEventListener('online', () => send({ t: 'online', online: true }));
window.addEventListener('offline', () => send({ t: 'online', online: false }));

function connect() {
  const handler = window.webkit?.messageHandlers?.tolvan;
  if (handler) {
    post = (text) => handler.postMessage(text);
    window.__tolvanReceive = receive;
    ready();
    return;
  }
  serveMode = true;
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const socket = new WebSocket(scheme + '//' + location.host + '/ws');
  socket.addEventListener('open', () => {
    post = (text) => { if (socket.readyState === WebSocket.OPEN) socket.send(text); };
    ready();
  });
  socket.addEventListener('message', (e) => { if (typeof e.data === 'string') receive(e.data); });
  socket.addEventListener('close', (e) => {
    post = () => {};
    if (e.code === TAKEN_OVER) showTakenOver();
  });
}

// The loopback server closes a page's channel with this code when another page (a
// second tab) connects. The page says so, in both languages (it holds no
// dictionary), and offers to take the till back: loading the page again connects it.
const TAKEN_OVER = 4001;

function showTakenOver() {
  const el = (tag, cls, text) => {
    const node = document.createElement(tag);
    node.className = cls;
    if (text) node.textContent = text;
    return node;
  };
  const sheet = el('dialog', 'sheet');
  sheet.id = 'taken-over';
  sheet.setAttribute('data-dismissible', '0');
  sheet.setAttribute('data-open', '1');
  const icon = el('img', 'sheet-icon');
  icon.src = '/tolvan.png';
  icon.alt = '';
  const back = el('button', 'btn primary', 'Use it here · Usarla aquí');
  back.id = 'taken-over-reconnect';
  back.type = 'button';
  back.addEventListener('click', () => location.reload());
  const actions = el('div', 'sheet-actions');
  actions.append(back);
  sheet.append(icon, el('p', 'sheet-title', 'Tolvan'),
    el('p', 'sheet-sub', 'This till is open in another tab · Esta caja está abierta en otra pestaña'), actions);
  document.body.append(sheet);
  showModal(sheet);
}

window.__tolvanRenders = 0;
connect();
