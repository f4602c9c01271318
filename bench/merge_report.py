#!/usr/bin/env python3
"""Writes a long run's scenario report, to measure what merging it costs.

    python3 bench/merge_report.py POINTS FILE
    /usr/bin/time -v pump-simulator merge FILE --json /dev/null

The report is one shard's of a run of 100 pumps whose series holds POINTS
stats lines with every counter (the layout of docs/report.md), as a run of
POINTS seconds at --stats-interval 1 writes it.
"""
import json
import sys

SCENARIO = """name: long
pumps: 100
interval: 1
seed: 17
twin: { initial_state: running }
stages:
  - { name: steady, duration: 168h }
expect:
  - { name: only valid commands, counter: commands_refused, max: 0 }
"""

COUNTERS = [
    "pumps", "connected", "published", "commands", "commands_on", "commands_off",
    "commands_unknown", "sessions_lost", "connect_failures", "reconnects", "lines_dropped",
    "commands_accepted", "commands_refused", "acks_sent", "response_topics_refused",
    "pumps_off", "pumps_starting", "pumps_running", "pumps_stopping", "pumps_fault",
    "faults_injected", "faults_answered", "faults_missed",
]


def empty_histogram():
    return {"count": 0, "sumUs": 0, "minUs": 0, "maxUs": 0, "overflow": 0,
            "p50Us": 0, "p90Us": 0, "p99Us": 0, "buckets": []}


def figures(i):
    return {name: (100 if name in ("pumps", "connected", "pumps_running") else
                   0 if name.startswith("pumps_") or name.startswith("faults") else i * 100 + k)
            for k, name in enumerate(COUNTERS)}


def main():
    points, path = int(sys.argv[1]), sys.argv[2]
    with open(path, "w", encoding="utf-8") as out:
        out.write('{\n  "report": 1,\n  "scenario": "long",\n')
        out.write('  "scenarioText": %s,\n' % json.dumps(SCENARIO))
        out.write('  "seed": "17",\n  "pumps": 100,\n  "interval": 1,\n  "shardCount": 1,\n')
        out.write('  "shards": [{\n    "index": 0, "of": 1, "first": 1, "last": 100, "complete": true,\n')
        out.write('    "endedMs": %d,\n' % (points * 1000))
        out.write('    "stages": [{"name": "steady", "startMs": 0}],\n')
        out.write('    "busy": [%s],\n' % ", ".join("0.25" for _ in range(points)))
        out.write('    "punctuality": %s,\n' % json.dumps(empty_histogram()))
        out.write('    "series": [')
        for i in range(points):
            point = {"elapsedMs": (i + 1) * 1000, "stage": "steady", "figures": figures(i + 1)}
            out.write(("," if i else "") + "\n      " + json.dumps(point, indent=None))
        out.write("\n    ]\n  }],\n")
        out.write('  "counters": %s,\n' % json.dumps(figures(points)))
        out.write('  "histograms": {"ack": %s, "punctuality": %s},\n' %
                  (json.dumps(empty_histogram()), json.dumps(empty_histogram())))
        out.write('  "reactions": {}\n}\n')


if __name__ == "__main__":
    main()
