// The page script: draws what the interface renders and reports what the user does.
//
// The interface (C++) holds all state. Each render message carries the HTML of
// #root; this script patches the DOM with morphdom, applies the properties the
// markup cannot carry, and carries out the render's instructions (focus, dialogs,
// print). Every user event goes back with the target's value, checked state and key.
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

function send(message) {
  post(JSON.stringify(message));
}

// ---- events ---------------------------------------------------------------

function hasValue(el) {
  return el != null && typeof el.value === 'string' && !(el instanceof HTMLDialogElement);
}

function sendEvent(el, type, source, key) {
  const id = el.getAttribute('data-on-' + type);
  if (id == null) return;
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
  send({ t: 'event', h: id, type, value, checked, key: key || '' });
}

function onEvent(e) {
  if (!(e.target instanceof Element)) return;
  if (e.type === 'submit') {
    const form = e.target;
    if (!(form instanceof HTMLFormElement && form.method === 'dialog')) e.preventDefault();
  }
  const el = e.target.closest('[data-on-' + e.type + ']');
  if (!el || !root.contains(el)) return;
  sendEvent(el, e.type, e.target, e.key);
  // A field marked data-clear-on-enter (the scan field) hands its text over with
  // the release of Enter and empties itself at once, before the next key: a
  // scanner's next code must start in an empty field, not wait for a render
  // that would wipe the characters typed meanwhile. Blank text stays.
  if (e.type === 'keyup' && e.key === 'Enter' && el === e.target && el.hasAttribute('data-clear-on-enter') &&
      isTextField(el) && el.value.trim() !== '') {
    el.value = '';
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

function patch(html, focus) {
  const active = document.activeElement;
  const kept = active && root.contains(active) && isTextField(active) ? active : null;
  // The focused field keeps the user's text and caret unless this render says to
  // replace them (after a scan, say).
  const replace = !!(focus && focus.replaceValue && kept && kept.id && kept.id === focus.id);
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
      if (fromEl === protectedField) {
        if (fromEl.hasAttribute('value')) toEl.setAttribute('value', fromEl.getAttribute('value'));
        else toEl.removeAttribute('value');
        toEl.value = fromEl.value;
        return true;
      }
      // An open dialog stays open through the patch; data-open decides after it.
      if (fromEl.nodeName === 'DIALOG' && fromEl.open) toEl.setAttribute('open', '');
      // What the script set on the live element goes on the new one too, so that an
      // unchanged element compares equal and is left alone, children and all.
      const style = toEl.getAttribute('data-style');
      if (style) toEl.style.cssText = style;
      if (fromEl.nodeName === 'IMG' && failedImages.has(toEl.getAttribute('src'))) toEl.style.display = 'none';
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

  // Properties that attributes do not set on a live element.
  for (const el of root.querySelectorAll('[data-prop-value]')) {
    if (el === protectedField) continue;
    const v = el.getAttribute('data-prop-value');
    if (el.value !== v) el.value = v;
  }
  for (const el of root.querySelectorAll('[data-prop-checked]')) {
    el.checked = el.getAttribute('data-prop-checked') === '1';
  }
  for (const el of root.querySelectorAll('[data-prop-disabled]')) {
    el.disabled = el.getAttribute('data-prop-disabled') === '1';
  }
  // Style through the object model: the page's policy refuses style attributes.
  for (const el of root.querySelectorAll('[data-style]')) {
    el.style.cssText = el.getAttribute('data-style');
  }
  if (failedImages.size > 0) {
    for (const img of root.querySelectorAll('img')) {
      if (failedImages.has(img.getAttribute('src'))) img.style.display = 'none';
    }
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

  if (focus && focus.id) {
    const el = document.getElementById(focus.id);
    if (el) {
      if (document.activeElement !== el) el.focus();
      if (focus.replaceValue && 'value' in el) {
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
  patch(html, message.focus || null);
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
  send({ t: 'ready', online: navigator.onLine });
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
