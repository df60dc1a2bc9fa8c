// Placed in every frame before any script of its own: a sub-frame that can reach the top page shuts its bridge.
'use strict';
(() => {
  if (window === window.top) return;
  try { window.top.__VELK__.__subframe(); } catch (e) { /* another origin, or no bridge */ }
})();
