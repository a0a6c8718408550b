// Opens links outside the program. Runs in a script world of its own in every
// document of the window, so the page cannot reach its message channel.
//
// On a click that no handler has dealt with, made with the primary button and
// without Meta or Alt: the nearest anchor along the click's path, when it has an
// address and either opens in a new window (target "_blank") or Ctrl or Shift is
// held, and its scheme is http:, https:, mailto: or tel:, has its click cancelled
// and its address sent to the host, which asks the system to open it.
(() => {
  'use strict';
  const schemes = new Set(['http:', 'https:', 'mailto:', 'tel:']);

  function nearestAnchor(event) {
    for (const node of event.composedPath()) {
      if (node instanceof HTMLAnchorElement || node instanceof HTMLAreaElement) return node;
    }
    return null;
  }

  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const anchor = nearestAnchor(event);
    if (!anchor || !anchor.hasAttribute('href') || !anchor.href) return;
    if (anchor.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    let url;
    try {
      url = new URL(anchor.href);
    } catch {
      return;
    }
    if (!schemes.has(url.protocol)) return;
    event.preventDefault();
    window.webkit.messageHandlers.opener.postMessage(url.href);
  });
})();
