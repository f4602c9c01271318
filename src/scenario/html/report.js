// The HTML report's own script: reads the run's figures from the page's
// data element and builds the page from them. Every text from the report
// is set with textContent, never as markup. When every chart has drawn,
// <body data-state> says "drawn" (or "error", with the errors in
// data-errors), for tests and for tools that print the page.
(function () {
  'use strict';

  var errors = [];
  var expected = 0;
  var drawn = 0;
  var charts = [];

  function settle() {
    if (errors.length) {
      document.body.setAttribute('data-state', 'error');
      document.body.setAttribute('data-errors', errors.join('\n'));
    } else if (drawn >= expected) {
      document.body.setAttribute('data-state', 'drawn');
    }
    document.body.setAttribute('data-charts', drawn + '/' + expected);
  }
  window.addEventListener('error', function (event) {
    errors.push(String(event.message || event.type));
    settle();
  });
  // The page asks nothing of the network; its policy refuses any request,
  // and a refusal counts as an error here.
  document.addEventListener('securitypolicyviolation', function (event) {
    errors.push('refused by the page\'s policy: ' + event.blockedURI);
    settle();
  });

  function el(tag, className, text) {
    var node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = String(text);
    return node;
  }
  function add(parent, tag, className, text) {
    var node = el(tag, className, text);
    parent.appendChild(node);
    return node;
  }

  // 75 -> "1:15", 3725 -> "1:02:05": time since the run's start.
  function clock(seconds) {
    if (seconds === null || seconds === undefined || isNaN(seconds)) return '';
    var s = Math.round(seconds);
    var h = Math.floor(s / 3600);
    var m = Math.floor((s % 3600) / 60);
    var rest = s % 60;
    var mm = h ? String(m).padStart(2, '0') : String(m);
    return (h ? h + ':' : '') + mm + ':' + String(rest).padStart(2, '0');
  }
  function duration(seconds) {
    var s = Math.round(seconds);
    if (s < 60) return s + ' s';
    if (s < 3600) return Math.floor(s / 60) + ' min ' + (s % 60) + ' s';
    return Math.floor(s / 3600) + ' h ' + Math.floor((s % 3600) / 60) + ' min';
  }
  function number(v, digits) {
    if (v === null || v === undefined || isNaN(v)) return '–';
    return Number(v).toLocaleString('en-US', { maximumFractionDigits: digits === undefined ? 1 : digits });
  }
  // A time given in ms, in ms below a second and in seconds from there.
  function ms(v) {
    if (v === null || v === undefined) return '–';
    if (v >= 1000) return number(v / 1000, v < 10000 ? 2 : 1) + ' s';
    return number(v, v < 10 ? 3 : 1) + ' ms';
  }
  function msAxis(u, splits) {
    return splits.map(function (v) { return v >= 1000 ? number(v / 1000, 2) + ' s' : number(v, 1) + ' ms'; });
  }

  var data = JSON.parse(document.getElementById('data').textContent);
  var root = document.getElementById('report');
  var resultWords = { pass: 'Pass', fail: 'Fail', inconclusive: 'Inconclusive' };

  // --- The verdict.
  var head = add(root, 'header', 'verdict result-' + data.result);
  var h1 = add(head, 'h1');
  add(h1, 'span', 'badge', resultWords[data.result] || data.result);
  add(h1, 'span', 'name', data.scenario);
  var facts = [
    number(data.pumps, 0) + (data.pumps === 1 ? ' pump' : ' pumps'),
    data.shardCount > 1 ? data.shardCount + ' shards' : 'one process',
    'stats and records every ' + data.interval + ' s',
    'ran ' + duration(data.duration),
    'seed ' + data.seed,
    'exit status ' + data.exitStatus,
  ];
  add(head, 'p', 'facts', facts.join(' · '));
  if (data.reasons.length) {
    add(head, 'p', 'reasons-title', 'Inconclusive: the generator, not the back end, may explain the figures:');
    var reasons = add(head, 'ul', 'reasons');
    data.reasons.forEach(function (r) { add(reasons, 'li', null, r); });
  }
  if (data.expectations.length) {
    var table = add(root, 'table', 'expectations');
    var row = add(add(table, 'thead'), 'tr');
    ['Expectation', 'Bound', 'Measured', 'Result'].forEach(function (t) { add(row, 'th', null, t); });
    var body = add(table, 'tbody');
    data.expectations.forEach(function (e) {
      var tr = add(body, 'tr', 'result-' + e.result);
      add(tr, 'td', null, e.name);
      add(tr, 'td', null, e.bound);
      var measured = add(tr, 'td', null, e.measured);
      if (e.why) add(measured, 'div', 'why', e.why);
      add(add(tr, 'td', 'result'), 'span', 'badge', resultWords[e.result] || e.result);
    });
  } else {
    add(root, 'p', 'note', 'The scenario has no expectations.');
  }

  // --- Charts.
  var palette = ['#1f6fb2', '#d9822b', '#2e9e5b', '#c23b3b', '#7b5ea7', '#8c6d31'];
  function width(container) {
    return Math.max(480, Math.min(1400, (container || root).clientWidth || 960));
  }

  // The stages as shaded bands behind the time charts, their names in the first.
  function stageBands(named) {
    return function (u) {
      var ctx = u.ctx;
      var top = u.bbox.top;
      var height = u.bbox.height;
      ctx.save();
      data.time.stages.forEach(function (stage, i) {
        var x0 = u.valToPos(stage.start, 'x', true);
        var x1 = u.valToPos(stage.end, 'x', true);
        ctx.fillStyle = i % 2 ? 'rgba(120,120,120,0.10)' : 'rgba(31,111,178,0.07)';
        ctx.fillRect(x0, top, Math.max(0, x1 - x0), height);
        ctx.strokeStyle = 'rgba(90,90,90,0.45)';
        ctx.beginPath();
        ctx.moveTo(Math.round(x0) + 0.5, top);
        ctx.lineTo(Math.round(x0) + 0.5, top + height);
        ctx.stroke();
        if (named) {
          ctx.fillStyle = '#444';
          ctx.font = 12 * devicePixelRatio + 'px sans-serif';
          ctx.textBaseline = 'top';
          ctx.fillText(stage.name, x0 + 4 * devicePixelRatio, top + 3 * devicePixelRatio, Math.max(0, x1 - x0 - 8));
        }
      });
      ctx.restore();
    };
  }
  // A dashed line at y = value, with its label.
  function limitLine(value, label) {
    return function (u) {
      var ctx = u.ctx;
      var y = Math.round(u.valToPos(value, 'y', true)) + 0.5;
      ctx.save();
      ctx.strokeStyle = '#c23b3b';
      ctx.setLineDash([6 * devicePixelRatio, 4 * devicePixelRatio]);
      ctx.lineWidth = devicePixelRatio;
      ctx.beginPath();
      ctx.moveTo(u.bbox.left, y);
      ctx.lineTo(u.bbox.left + u.bbox.width, y);
      ctx.stroke();
      ctx.fillStyle = '#c23b3b';
      ctx.font = 12 * devicePixelRatio + 'px sans-serif';
      ctx.textAlign = 'right';
      ctx.textBaseline = 'bottom';
      ctx.fillText(label, u.bbox.left + u.bbox.width - 4, y - 2);
      ctx.restore();
    };
  }
  function vertical(value, label) {
    return function (u) {
      var ctx = u.ctx;
      var x = Math.round(u.valToPos(value, 'x', true)) + 0.5;
      ctx.save();
      ctx.strokeStyle = '#c23b3b';
      ctx.setLineDash([6 * devicePixelRatio, 4 * devicePixelRatio]);
      ctx.lineWidth = devicePixelRatio;
      ctx.beginPath();
      ctx.moveTo(x, u.bbox.top);
      ctx.lineTo(x, u.bbox.top + u.bbox.height);
      ctx.stroke();
      ctx.fillStyle = '#c23b3b';
      ctx.font = 12 * devicePixelRatio + 'px sans-serif';
      ctx.textBaseline = 'top';
      ctx.textAlign = x > u.bbox.left + u.bbox.width * 0.8 ? 'right' : 'left';
      ctx.fillText(label, x + (ctx.textAlign === 'right' ? -4 : 4), u.bbox.top + 4);
      ctx.restore();
    };
  }

  function chart(parent, title, opts, values, note) {
    var figure = add(parent, 'figure', 'chart');
    add(figure, 'figcaption', null, title);
    if (note) add(figure, 'p', 'note', note);
    expected += 1;
    var counted = false;
    opts.width = width(parent) - 8;
    opts.height = opts.height || 220;
    opts.hooks = opts.hooks || {};
    opts.hooks.draw = (opts.hooks.draw || []).concat([function () {
      if (!counted) {
        counted = true;
        drawn += 1;
        settle();
      }
    }]);
    var u = new uPlot(opts, values, figure);
    charts.push({ plot: u, parent: parent });
    return u;
  }

  function range(floor) {
    return function (u, min, max) {
      var top = Math.max(max || 0, floor || 0);
      return [0, top > 0 ? top * 1.08 : 1];
    };
  }

  var t = data.time;
  var timeSection = add(root, 'section', 'time');
  add(timeSection, 'h2', null, 'Over time');
  if (t.points > t.t.length)
    add(timeSection, 'p', 'note',
        t.points + ' stats intervals shown as ' + t.t.length +
        ' points; each shows its span\'s highest punctuality p99 and busy share.');
  if (t.t.length < 2) {
    add(timeSection, 'p', 'note', 'The run ended before its second stats line: no time series to draw.');
  } else {
    var sync = uPlot.sync('time');
    var timeAxis = {
      values: function (u, splits) { return splits.map(clock); },
    };
    function timeChart(title, series, values, extra) {
      extra = extra || {};
      var opts = {
        cursor: { sync: { key: sync.key } },
        scales: { x: { time: false, range: [0, Math.max(data.duration, t.t[t.t.length - 1])] },
                  y: { range: range(extra.floor) } },
        axes: [timeAxis, { size: 60, values: extra.yValues }],
        series: [{ label: 'time', value: function (u, v) { return clock(v); } }].concat(series.map(function (s, i) {
          return {
            label: s,
            stroke: palette[i],
            width: 1.5,
            value: function (u, v) { return v === null ? '–' : number(v, 2) + (extra.unit || ''); },
          };
        })),
        hooks: { drawClear: [stageBands(extra.named)], draw: extra.lines || [] },
        height: 170,
      };
      return chart(timeSection, title, opts, [t.t].concat(values), extra.note);
    }
    timeChart('Pumps connected', ['connected'], [t.connected], { named: true });
    timeChart('Records per second', ['records/s'], [t.records]);
    timeChart('Commands and acks per second', ['commands/s', 'acks/s'], [t.commands, t.acks]);
    timeChart('Faults so far (answered and missed: the first reaction expectation)',
              ['injected', 'answered', 'missed'], [t.injected, t.answered, t.missed]);
    timeChart('Records\u2019 punctuality p99 per interval', ['p99'], [t.lateP99], {
      unit: ' ms',
      floor: t.lateLimit,
      lines: [limitLine(t.lateLimit, 'inconclusive above ' + number(t.lateLimit, 0) + ' ms')],
      note: t.lateP99.every(function (v) { return v === null; }) ?
        'This report holds no punctuality per interval.' : null,
    });
    timeChart('Loop busy share per interval', ['busy'], [t.busy], {
      unit: ' %',
      floor: 100,
      lines: [limitLine(t.busyLimit, 'inconclusive above ' + number(t.busyLimit, 0) + ' %')],
    });
  }

  // --- Reaction times.
  if (data.reactions.length) {
    var reactionSection = add(root, 'section', 'reactions');
    add(reactionSection, 'h2', null, 'Reaction times');
    data.reactions.forEach(function (r) {
      var block = add(reactionSection, 'div', 'reaction');
      add(block, 'h3', null, r.name);
      add(block, 'p', 'facts',
          number(r.answered, 0) + ' answered · ' + number(r.missed, 0) + ' missed · ' + number(r.ended, 0) +
          ' ended first' + (r.within !== undefined ? ' · within ' + ms(r.within) : ''));
      if (r.answered + r.missed === 0) {
        add(block, 'p', 'note', 'No fault was timed.');
        return;
      }
      var pair = add(block, 'div', 'pair');
      var left = add(pair, 'div');
      var right = add(pair, 'div');
      // The histogram: the report's buckets added into 60 bins of equal width.
      var top = 0;
      r.buckets.forEach(function (b) { top = Math.max(top, b[0]); });
      if (r.within !== undefined) top = Math.max(top, r.within);
      var bins = 60;
      var step = top > 0 ? top / bins : 1;
      var xs = [];
      var counts = [];
      for (var i = 0; i < bins; i++) {
        xs.push((i + 0.5) * step);
        counts.push(0);
      }
      r.buckets.forEach(function (b) {
        var at = Math.min(bins - 1, Math.max(0, Math.ceil(b[0] / step) - 1));
        counts[at] += b[1];
      });
      var histLines = r.within !== undefined ? [vertical(r.within, 'within ' + ms(r.within))] : [];
      chart(left, 'Answered faults by reaction time', {
        height: 200,
        scales: { x: { time: false, range: function () { return [0, top]; } }, y: { range: range(1) } },
        axes: [{ values: msAxis }, { size: 60 }],
        series: [{ label: 'ms', value: function (u, v) { return ms(v); } },
                 { label: 'faults', stroke: palette[0], fill: 'rgba(31,111,178,0.35)',
                   paths: uPlot.paths.bars({ size: [0.9, 100] }), points: { show: false } }],
        hooks: { draw: histLines },
      }, [xs, counts], r.overflow ? r.overflow + ' beyond the histogram\'s range' : null);
      // The percentile curve, bounds marked.
      var qs = r.curve.map(function (p) { return p[0]; });
      var answered = r.curve.map(function (p) { return p[2] ? null : p[1]; });
      var missed = r.curve.map(function (p) { return p[2] ? p[1] : null; });
      var yTop = 0;
      r.curve.forEach(function (p) { if (p[1] !== null) yTop = Math.max(yTop, p[1]); });
      (r.bounds || []).forEach(function (b) { yTop = Math.max(yTop, b[1]); });
      var curveLines = [];
      if (r.within !== undefined) curveLines.push(limitLine(r.within, 'within ' + ms(r.within)));
      (r.bounds || []).forEach(function (b) {
        curveLines.push(function (u) {
          var ctx = u.ctx;
          var x = u.valToPos(b[0], 'x', true);
          var y = u.valToPos(b[1], 'y', true);
          ctx.save();
          ctx.strokeStyle = '#c23b3b';
          ctx.lineWidth = 2 * devicePixelRatio;
          ctx.beginPath();
          ctx.moveTo(x - 8 * devicePixelRatio, y);
          ctx.lineTo(x + 8 * devicePixelRatio, y);
          ctx.moveTo(x, y - 8 * devicePixelRatio);
          ctx.lineTo(x, y);
          ctx.stroke();
          ctx.fillStyle = '#c23b3b';
          ctx.font = 12 * devicePixelRatio + 'px sans-serif';
          ctx.textAlign = 'right';
          ctx.textBaseline = 'bottom';
          ctx.fillText('p' + b[0] + ' \u2264 ' + ms(b[1]), x - 10 * devicePixelRatio, y - 2);
          ctx.restore();
        });
      });
      chart(right, 'Reaction time by percentile (missed faults count as slower than within)', {
        height: 200,
        scales: { x: { time: false, range: [0, 100] }, y: { range: range(yTop) } },
        axes: [{ values: function (u, s) { return s.map(function (v) { return 'p' + v; }); } },
               { size: 70, values: msAxis }],
        series: [{ label: 'percentile', value: function (u, v) { return v === null ? '–' : 'p' + v; } },
                 { label: 'answered', stroke: palette[0], width: 2, value: function (u, v) { return ms(v); } },
                 { label: 'missed', stroke: palette[3], width: 2, value: function (u, v) { return ms(v); } }],
        hooks: { draw: curveLines },
      }, [qs, answered, missed]);
    });
  }

  // --- Shards, after a merge.
  if (data.shards) {
    var shardSection = add(root, 'section', 'shards');
    add(shardSection, 'h2', null, 'Shards');
    var st = add(shardSection, 'table', 'shards');
    var sh = add(add(st, 'thead'), 'tr');
    ['Shard', 'Pumps', 'Ran', 'Connected at the end', 'Records', 'Punctuality p99', 'Busiest interval']
      .forEach(function (x) { add(sh, 'th', null, x); });
    var sb = add(st, 'tbody');
    data.shards.forEach(function (s) {
      var tr = add(sb, 'tr', s.complete ? '' : 'result-inconclusive');
      add(tr, 'td', null, s.index + '/' + data.shardCount);
      add(tr, 'td', null, number(s.first, 0) + '–' + number(s.last, 0));
      add(tr, 'td', null, duration(s.ended) + (s.complete ? '' : ' (stopped early)'));
      add(tr, 'td', 'number', number(s.connected, 0));
      add(tr, 'td', 'number', number(s.records, 0));
      add(tr, 'td', 'number', ms(s.lateP99));
      add(tr, 'td', 'number', s.busyMax === null ? '–' : number(s.busyMax, 0) + ' %');
    });
  }

  // Charts follow the window's width, and the page's when printed.
  function resize(to) {
    charts.forEach(function (c) {
      c.plot.setSize({ width: to ? to : width(c.parent) - 8, height: c.plot.height });
    });
  }
  var resizing = null;
  window.addEventListener('resize', function () {
    clearTimeout(resizing);
    resizing = setTimeout(function () { resize(); }, 100);
  });
  window.addEventListener('beforeprint', function () { resize(680); });
  window.addEventListener('afterprint', function () { resize(); });
  settle();
})();
