#!/usr/bin/env python3
"""Appends an extra configuration file to a rendered Varnhold configuration.

Usage: extend_yaml.py CONFIG EXTRA
Top-level keys of EXTRA are appended to CONFIG; a block "server:" of block-style entries in
EXTRA joins CONFIG's own server section instead (a key may appear only once).
"""
import sys

config_path, extra_path = sys.argv[1], sys.argv[2]
server, rest, in_server = [], [], False
for line in open(extra_path).read().splitlines():
    if line.startswith("server:") and not line[7:].strip():
        in_server = True
    elif in_server and (line.startswith(" ") or not line.strip()):
        server.append(line)
    else:
        in_server = False
        rest.append(line)
config = open(config_path).read().replace("server:\n", "server:\n" + "".join(l + "\n" for l in server if l.strip()), 1)
config += f"\n# Appended from {extra_path}\n" + "\n".join(rest) + "\n"
open(config_path, "w").write(config)
