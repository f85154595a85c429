(function () {
  "use strict";
  // Outside the desktop window there is no program to talk to.
  var k = window.__KESTRO__;
  var real = !!(k && k.core && typeof k.core.invoke === "function");
  if (!real) {
    var notice = document.getElementById("notice");
    notice.textContent = "浏览器预览不连接后端，请打开桌面客户端后操作";
    notice.className = "notice offline";
  }
})();
