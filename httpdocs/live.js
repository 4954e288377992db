/* Live graphs of the status page: fetches stats.json every few seconds and draws the last ten
   minutes as SVG paths. index.html inlines this file through an include (a browser that is not
   logged in gets the login page for every address), so it is expanded like every template:
   it must never hold two percent signs in a row. */
(function () {
  'use strict';
  var section = document.getElementById('live');
  if (!section || !window.fetch) return;
  var REFRESH_MS = 3000;
  var SPAN_MS = 10 * 60 * 1000;
  var WIDTH = 600;
  var HEIGHT = 120;
  var MARGIN = 4;  // a line at zero or at the top stays clear of the frame
  var serverId = section.getAttribute('data-server') || '';
  var state = document.getElementById('live-state');
  var timer = null;
  var busy = false;

  function unit(value, units) {
    var i = 0;
    while (value >= 1024 && i < units.length - 1) { value /= 1024; i++; }
    var digits = value >= 100 || i === 0 ? 0 : 1;
    return value.toFixed(digits) + ' ' + units[i];
  }
  var formats = {
    count: function (v) { return v === Math.round(v) ? String(v) : v.toFixed(1); },
    rate: function (v) { return v < 10 && v !== Math.round(v) ? v.toFixed(1) + '/s' : Math.round(v) + '/s'; },
    bytes: function (v) { return unit(v, ['B/s', 'KiB/s', 'MiB/s', 'GiB/s']); },
    ms: function (v) { return Math.round(v) + ' ms'; }
  };

  // A rounded top for the scale: 1, 2 or 5 times a power of ten, at least `floor`.
  function niceMax(value, floor) {
    value = Math.max(value, floor);
    var power = Math.pow(10, Math.floor(Math.log(value) / Math.LN10));
    var steps = [1, 2, 5, 10];
    for (var i = 0; i < steps.length; i++) {
      if (steps[i] * power >= value) return steps[i] * power;
    }
    return 10 * power;
  }

  // An SVG path through the samples; a gap of more than three beats (the server was stopped,
  // or sampling paused) breaks the line instead of bridging it.
  function pathOf(times, values, now, top, beat) {
    var d = [];
    var last = null;
    for (var i = 0; i < times.length; i++) {
      var age = now - times[i];
      if (age > SPAN_MS) continue;
      var x = (WIDTH * (SPAN_MS - age) / SPAN_MS).toFixed(1);
      var y = (HEIGHT - MARGIN - (HEIGHT - 2 * MARGIN) * Math.min(values[i], top) / top).toFixed(1);
      var jump = last === null || times[i] - last > 3 * Math.max(beat, 1000);
      d.push((jump ? 'M' : 'L') + x + ' ' + y);
      last = times[i];
    }
    return d.join(' ');
  }

  function draw(graph, document_, seriesNames) {
    var samples = document_.samples;
    var floor = Number(graph.getAttribute('data-floor')) || 1;
    var top = floor;
    seriesNames.forEach(function (name) {
      samples[name].forEach(function (v) { top = Math.max(top, v); });
    });
    top = niceMax(top, floor);
    var format = formats[graph.getAttribute('data-format')];
    seriesNames.forEach(function (name) {
      var path = graph.querySelector('path[data-series="' + name + '"]');
      var values = samples[name];
      path.setAttribute('d', pathOf(samples.time_ms, values, document_.now_ms, top,
                                    document_.interval_ms));
      var now = graph.querySelector('[data-now="' + name + '"]');
      if (now) now.textContent = values.length ? format(values[values.length - 1]) : '–';
    });
    // The value axis: the top of the scale, its middle and zero (written in the page).
    graph.querySelector('.top').textContent = format(top);
    graph.querySelector('.mid').textContent = format(top / 2);
    graph.setAttribute('data-samples', String(samples.time_ms.length));
  }

  function show(document_) {
    var graphs = section.querySelectorAll('.graph');
    for (var i = 0; i < graphs.length; i++) {
      draw(graphs[i], document_, graphs[i].getAttribute('data-series').split(' '));
    }
    var rtt = document_.samples.rtt_ms;
    document.getElementById('live-rtt').textContent =
        rtt.length ? formats.ms(rtt[rtt.length - 1]) : '–';
    var count = document_.samples.time_ms.length;
    state.textContent = document_.interval_ms > 0
        ? count + (count === 1 ? ' sample' : ' samples') + ', updated ' +
          new Date().toLocaleTimeString()
        : 'Sampling is off on this server.';
    section.setAttribute('data-updated', String(document_.now_ms));
  }

  function refresh() {
    timer = null;
    if (busy) return;
    busy = true;
    fetch('stats.json?serverid=' + encodeURIComponent(serverId),
          { cache: 'no-store', credentials: 'same-origin' })
      .then(function (response) {
        var type = response.headers.get('Content-Type') || '';
        if (response.ok && type.indexOf('application/json') === 0) return response.json();
        // The login page or an error: the session ended or lost its rights.
        throw new Error(response.ok ? 'logged out' : 'status ' + response.status);
      })
      .then(function (document_) {
        busy = false;
        show(document_);
        schedule();
      })
      .catch(function (error) {
        busy = false;
        if (error.message === 'logged out') {
          state.textContent = 'Logged out: reload the page to log in again.';
          return;
        }
        state.textContent = 'No figures (' + error.message + '); trying again.';
        schedule();
      });
  }

  function schedule() {
    if (timer === null && !document.hidden) timer = setTimeout(refresh, REFRESH_MS);
  }

  // A hidden tab asks for nothing; it catches up at once when shown again.
  document.addEventListener('visibilitychange', function () {
    if (!document.hidden && timer === null && !busy) refresh();
  });
  refresh();
})();
