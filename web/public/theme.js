// Runs before the first paint so a stored colour scheme never flashes the other one.
(function () {
  try {
    var t = localStorage.getItem('vt-theme');
    if (t === 'light' || t === 'dark') document.documentElement.setAttribute('data-theme', t);
  } catch (e) {
    // Storage may be unavailable (private mode, policies): the system scheme applies.
  }
})();
