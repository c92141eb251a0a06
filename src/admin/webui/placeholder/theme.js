// Applies the stored colour scheme before the first paint.
(function () {
  try {
    var t = localStorage.getItem("vt-theme");
    if (t === "light" || t === "dark") {
      document.documentElement.setAttribute("data-theme", t);
    }
  } catch (e) {}
})();
