// Kept as the opener's default behaviour: a click on a link meant for a new window (target _blank, or with
// Ctrl or Shift) asks the opener for the URL instead. The access table refuses open_url to the page, so such
// a click is cancelled and opens nothing.
(() => {
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((el) => el instanceof Element && el.tagName === 'A');
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    const url = new URL(link.href, window.location.href);
    if (!['http:', 'https:', 'mailto:', 'tel:'].includes(url.protocol)) return;
    event.preventDefault();
    window.__VELK__.invoke('plugin:opener|open_url', { url: url.toString() }).catch(() => {});
  });
})();
