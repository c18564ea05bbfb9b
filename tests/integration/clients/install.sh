#!/usr/bin/env bash
# Installs the npm packages of the client tests (the OpenAI library, the AI SDK, LangChain, the Codex CLI,
# Anthropic's library and Claude Code) from the committed package-lock.json. Does nothing when
# node_modules is already up to date.
set -euo pipefail
cd "$(dirname "$0")"
if ! command -v npm >/dev/null 2>&1; then
  echo "install.sh: npm not found; install the Debian packages nodejs and npm" >&2
  exit 1
fi
# npm ci writes node_modules/.package-lock.json, so it is newer than the lockfile after a good install.
marker=node_modules/.package-lock.json
if [[ -f $marker && ! package-lock.json -nt $marker ]]; then
  exit 0
fi
npm ci --no-audit --no-fund --loglevel=error >/dev/null
