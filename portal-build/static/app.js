// Shows what this node reports about itself and refreshes it every few seconds.
(function () {
  "use strict";

  var REFRESH_MS = 3000;
  var root = document.getElementById("root");

  function el(tag, attrs, children) {
    var node = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        if (k === "class") node.className = attrs[k];
        else node.setAttribute(k, attrs[k]);
      });
    }
    (children || []).forEach(function (c) {
      node.appendChild(typeof c === "string" ? document.createTextNode(c) : c);
    });
    return node;
  }

  function badge(on, yes, no) {
    return el("span", { class: "badge " + (on ? "ok" : "muted") }, [on ? yes : no]);
  }

  function row(label, value) {
    return [el("dt", null, [label]), el("dd", null, [value])];
  }

  function list(items, empty) {
    if (!items || items.length === 0) return el("span", { class: "status" }, [empty]);
    return el("ul", { class: "plain" }, items.map(function (s) {
      return el("li", null, [el("code", null, [s])]);
    }));
  }

  var status = el("p", { class: "status" }, ["Loading…"]);
  var identity = el("dl");
  var network = el("dl");
  var addrs = el("div");

  root.appendChild(el("main", { class: "page" }, [
    el("h1", null, ["Quorvane"]),
    el("p", { class: "subtitle" }, ["Your node"]),
    el("section", { class: "card" }, [el("h2", null, ["Identity"]), identity]),
    el("section", { class: "card" }, [el("h2", null, ["Network"]), network]),
    el("section", { class: "card" }, [el("h2", null, ["Addresses"]), addrs]),
    status,
  ]));

  function fill(target, rows) {
    target.replaceChildren();
    rows.forEach(function (r) { r.forEach(function (n) { target.appendChild(n); }); });
  }

  function getJSON(path) {
    return fetch(path, { cache: "no-store" }).then(function (res) {
      if (!res.ok) throw new Error(path + ": HTTP " + res.status);
      return res.json();
    });
  }

  function render(info, node) {
    var role = info.is_main_admin ? "Main administrator" : info.is_sub_admin ? "Sub-administrator" : "Member";
    fill(identity, [
      row("Peer ID", el("code", null, [info.peer_id || "—"])),
      row("Domain", info.domain ? info.domain + ".tovr" : el("span", { class: "status" }, ["none registered"])),
      row("Role", role),
      row("Platform", info.platform || "—"),
    ]);
    fill(network, [
      row("Bootnode", info.bootnode_connected
        ? el("span", { class: "badge ok" }, ["connected"])
        : el("span", { class: "badge bad" }, ["not connected"])),
      row("Bootnodes", list(info.bootnode_peer_ids, "none configured")),
      row("Private peers", badge(info.private_peers_enabled, "on", "off")),
    ]);
    addrs.replaceChildren(list(node ? node.addrs : null, "none"));
  }

  function refresh() {
    Promise.all([getJSON("/api/nodeinfo"), getJSON("/api/node").catch(function () { return null; })])
      .then(function (r) {
        render(r[0], r[1]);
        status.className = "status";
        status.textContent = "Updated " + new Date().toLocaleTimeString();
      })
      .catch(function (err) {
        status.className = "status error";
        status.textContent = "Cannot reach the node: " + err.message;
      })
      .then(function () { setTimeout(refresh, REFRESH_MS); });
  }

  refresh();
})();
