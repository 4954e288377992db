/* The status page's live view of who is online: fetches players.json every two seconds and
   draws the players table (filtered, sorted, at most MAX_ROWS rows), the channel tree and the
   choices of the action forms, and asks before the settings form restarts the server.
   index.html inlines this file through an include, so it is expanded like every template: it
   must never hold two percent signs in a row. */
(function () {
  'use strict';
  var section = document.getElementById('players');
  var REFRESH_MS = 2000;
  var MAX_ROWS = 100;
  var SERVER_RIGHTS = [[1, 'server admin'], [8, 'super admin'], [4, 'registered'], [2, 'may register']];
  var CHANNEL_RIGHTS = [[1, 'channel admin'], [2, 'operator'], [4, 'voice'], [8, 'auto operator'],
                        [16, 'auto voice']];
  var latest = null;
  var sortKey = 'nick';
  var sortDown = false;
  var timer = null;
  var busy = false;

  function el(tag, attributes, text) {
    var node = document.createElement(tag);
    for (var name in attributes) node.setAttribute(name, attributes[name]);
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function rights(bits, table) {
    var names = [];
    table.forEach(function (entry) { if (bits & entry[0]) names.push(entry[1]); });
    return names.join(', ');
  }

  function duration(seconds) {
    if (seconds < 60) return seconds + ' s';
    if (seconds < 3600) return Math.floor(seconds / 60) + ' min';
    var hours = Math.floor(seconds / 3600);
    if (hours < 48) return hours + ' h ' + Math.floor((seconds - hours * 3600) / 60) + ' min';
    return Math.floor(hours / 24) + ' days';
  }

  function plural(count, word) { return count + ' ' + word + (count === 1 ? '' : 's'); }

  // A hidden-field form that asks the server to confirm one action on one player.
  function actionForm(player, action, label, style) {
    var form = el('form', { method: 'post', action: 'ask_operator_action.cxcmd' });
    form.appendChild(el('input', { type: 'hidden', name: 'action', value: action }));
    form.appendChild(el('input', { type: 'hidden', name: 'player', value: String(player.id) }));
    var button = el('button', { type: 'submit', 'class': 'small ' + style + ' ' + action + '-link' }, label);
    button.appendChild(el('span', { 'class': 'visually-hidden' }, ' ' + player.nick));
    form.appendChild(button);
    return form;
  }

  function cell(row, label, text) {
    var td = el('td', { 'data-label': label }, text);
    row.appendChild(td);
    return td;
  }

  function playerRow(player) {
    var row = el('tr', { 'class': 'player', 'data-player-id': String(player.id) });
    var nick = cell(row, 'Nickname', player.nick);
    nick.className = 'nick';
    cell(row, 'Login', player.login || 'guest').className = player.login ? 'login' : 'login guest';
    cell(row, 'Channel', player.channel).className = 'channel';
    var both = [rights(player.server_privileges, SERVER_RIGHTS),
                rights(player.channel_privileges, CHANNEL_RIGHTS)].filter(Boolean).join('; ');
    cell(row, 'Rights', both || 'none');
    cell(row, 'Address', player.address || '–');
    var since = new Date(Date.now() - player.connected_s * 1000);
    cell(row, 'Connected', since.toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }) +
         ' (' + duration(player.connected_s) + ')');
    cell(row, 'Idle', duration(player.idle_s));
    cell(row, 'Round trip', player.rtt_ms + ' ms');
    cell(row, 'Loss', player.loss_pct + ' ' + String.fromCharCode(37));
    var links = el('td', { 'class': 'links' });
    links.appendChild(actionForm(player, 'kick', 'Kick', 'danger'));
    var more = el('button', { type: 'button', 'class': 'small ghost act-link' }, 'More actions');
    more.appendChild(el('span', { 'class': 'visually-hidden' }, ' for ' + player.nick));
    more.addEventListener('click', function () { choosePlayer(player.id); });
    links.appendChild(more);
    row.appendChild(links);
    return row;
  }

  function matches(player, filter) {
    if (!filter) return true;
    return [player.nick, player.login || 'guest', player.channel, player.address].some(function (v) {
      return String(v).toLowerCase().indexOf(filter) >= 0;
    });
  }

  function compare(a, b) {
    var x = a[sortKey];
    var y = b[sortKey];
    if (typeof x === 'string') { x = x.toLowerCase(); y = String(y).toLowerCase(); }
    if (sortKey === 'loss_pct') { x = Number(x); y = Number(y); }
    var order = x < y ? -1 : x > y ? 1 : a.id - b.id;
    return sortDown ? -order : order;
  }

  function drawPlayers() {
    var body = document.querySelector('#player-list tbody');
    var filter = document.getElementById('players-filter').value.trim().toLowerCase();
    var shown = latest.players.filter(function (p) { return matches(p, filter); }).sort(compare);
    var rows = document.createDocumentFragment();
    shown.slice(0, MAX_ROWS).forEach(function (p) { rows.appendChild(playerRow(p)); });
    body.replaceChildren(rows);
    document.getElementById('players-count').textContent = '(' + latest.players.length + ')';
    var state = plural(latest.players.length, 'player') + ' online';
    if (filter) state += ', ' + shown.length + ' matching';
    if (shown.length > MAX_ROWS) {
      state += '; showing the first ' + MAX_ROWS + ': filter to find the others';
    }
    document.getElementById('players-state').textContent =
        state + ', updated ' + new Date().toLocaleTimeString();
    section.setAttribute('data-updated', String(Date.now()));
  }

  function flags(channel) {
    var list = [channel.registered ? 'registered' : 'unregistered'];
    if (channel.default) list.push('default');
    if (channel.password) list.push('password');
    if (channel.moderated) list.push('moderated');
    return list;
  }

  function channelItem(channel, children, byId) {
    var item = el('li', { 'class': 'channel', 'data-channel-id': String(channel.id) });
    item.appendChild(el('span', { 'class': 'channel-name' }, channel.name));
    flags(channel).forEach(function (flag) {
      item.appendChild(el('span', { 'class': 'flag flag-' + flag }, flag));
    });
    if (channel.players.length) {
      var players = el('ul', { 'class': 'players' });
      channel.players.forEach(function (id) {
        var player = byId[id];
        if (player) players.appendChild(el('li', { 'data-player-id': String(id) }, player.nick));
      });
      item.appendChild(players);
    }
    var subs = children[channel.id] || [];
    if (subs.length) {
      var list = el('ul', { 'class': 'subchannels' });
      subs.forEach(function (sub) { list.appendChild(channelItem(sub, children, byId)); });
      item.appendChild(list);
    }
    return item;
  }

  function drawChannels() {
    var byId = {};
    latest.players.forEach(function (p) { byId[p.id] = p; });
    var children = {};
    var known = {};
    latest.channels.forEach(function (c) { known[c.id] = true; });
    latest.channels.forEach(function (c) {
      var parent = known[c.parent] ? c.parent : -1;
      (children[parent] = children[parent] || []).push(c);
    });
    var tree = document.createDocumentFragment();
    (children[-1] || []).forEach(function (c) { tree.appendChild(channelItem(c, children, byId)); });
    document.getElementById('channel-tree').replaceChildren(tree);
  }

  // Refills a select with [value, text] pairs, keeping the choice while it is still offered.
  function fill(select, options, keepFirst) {
    var chosen = select.value;
    var kept = keepFirst ? [select.options[0]] : [];
    select.replaceChildren.apply(select, kept);
    options.forEach(function (o) { select.appendChild(el('option', { value: o[0] }, o[1])); });
    if ([].some.call(select.options, function (o) { return o.value === chosen; })) {
      select.value = chosen;
    }
  }

  function drawForms() {
    fill(document.getElementById('action-player'), latest.players.map(function (p) {
      return [String(p.id), p.nick + ' (' + p.channel + ')'];
    }));
    var channels = latest.channels.map(function (c) { return [String(c.id), c.name]; });
    fill(document.getElementById('action-channel'), channels);
    fill(document.getElementById('message-target'), channels.map(function (c) {
      return [c[0], 'Players in ' + c[1]];
    }), true);
    messageActionFollowsTarget();
    var count = latest.players.length;
    document.getElementById('restart-players').textContent = String(count);
    document.getElementById('restart-players-word').textContent = count === 1 ? 'player' : 'players';
  }

  // The message form's action follows its target: a channel or the whole server (also when the
  // channel chosen went away and the choice fell back to everyone).
  function messageActionFollowsTarget() {
    document.getElementById('message-action').value =
        document.getElementById('message-target').value === '-1' ? 'message_server' : 'message_channel';
  }

  function choosePlayer(id) {
    var select = document.getElementById('action-player');
    select.value = String(id);
    document.getElementById('player-actions').scrollIntoView();
    document.getElementById('action-kind').focus();
  }

  function show(document_) {
    latest = document_;
    drawPlayers();
    drawChannels();
    drawForms();
  }

  function refresh() {
    timer = null;
    if (busy) return;
    busy = true;
    var serverId = section.getAttribute('data-server') || '';
    fetch('players.json?serverid=' + encodeURIComponent(serverId),
          { cache: 'no-store', credentials: 'same-origin' })
      .then(function (response) {
        var type = response.headers.get('Content-Type') || '';
        if (response.ok && type.indexOf('application/json') === 0) return response.json();
        throw new Error(response.ok ? 'logged out' : 'status ' + response.status);
      })
      .then(function (document_) {
        busy = false;
        show(document_);
        schedule();
      })
      .catch(function (error) {
        busy = false;
        var state = document.getElementById('players-state');
        if (error.message === 'logged out') {
          state.textContent = 'Logged out: reload the page to log in again.';
          return;
        }
        if (error.message === 'status 403') {
          // The login lost its rights here (its account was deleted or changed, or the server
          // stopped): every page would now be refused, so say so and offer the way back.
          state.textContent = 'Your login no longer has rights on this server (its account or ' +
              'rights changed, or the server stopped). ';
          state.appendChild(el('a', { href: 'logout.cxcmd', id: 'login-again' }, 'Log in again'));
          state.setAttribute('role', 'alert');
          return;
        }
        state.textContent = 'No player list (' + error.message + '); trying again.';
        schedule();
      });
  }

  function schedule() {
    if (timer === null && !document.hidden) timer = setTimeout(refresh, REFRESH_MS);
  }

  function setUpPlayers() {
    if (!section || !window.fetch) return;
    document.getElementById('players-filter').addEventListener('input', function () {
      if (latest) drawPlayers();
    });
    [].forEach.call(document.querySelectorAll('#player-list button.sort'), function (button) {
      button.addEventListener('click', function () {
        var key = button.getAttribute('data-key');
        sortDown = key === sortKey ? !sortDown : false;
        sortKey = key;
        // The sorted column's header says so (aria-sort belongs on the header cell).
        [].forEach.call(document.querySelectorAll('#player-list th[aria-sort]'), function (th) {
          th.removeAttribute('aria-sort');
        });
        button.parentElement.setAttribute('aria-sort', sortDown ? 'descending' : 'ascending');
        if (latest) drawPlayers();
      });
    });
    document.getElementById('message-target').addEventListener('change', messageActionFollowsTarget);
    document.addEventListener('visibilitychange', function () {
      if (!document.hidden && timer === null && !busy) refresh();
    });
    refresh();
  }

  // "Save and restart server" asks first, naming how many players the restart disconnects.
  // "Save without restart" drops nobody and goes at once.
  function setUpRestartQuestion() {
    var form = document.getElementById('settings-form');
    var dialog = document.getElementById('restart-confirm');
    var button = document.getElementById('settings-submit');
    if (!form || !dialog || typeof dialog.showModal !== 'function') return;
    var confirmed = false;
    form.addEventListener('submit', function (event) {
      if (event.submitter !== button || confirmed) return;
      event.preventDefault();
      var count = Number(document.getElementById('restart-players').textContent) || 0;
      document.getElementById('restart-confirm-text').textContent = count === 0
          ? 'Nobody is connected now. Save the settings and restart the server?'
          : 'Saving restarts the server and disconnects ' + plural(count, 'player') +
            ' connected now. Save and restart?';
      dialog.showModal();
    });
    document.getElementById('restart-confirm-yes').addEventListener('click', function () {
      confirmed = true;
      dialog.close();
      form.requestSubmit(button);
    });
    document.getElementById('restart-confirm-no').addEventListener('click', function () {
      dialog.close();
      button.focus();
    });
  }

  setUpRestartQuestion();
  setUpPlayers();
})();
