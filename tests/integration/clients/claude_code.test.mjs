// Runs the real Claude Code CLI (`claude -p`) through the built varnhold binary: once routed
// remote to a fake Anthropic API, once routed to a fake local chat completions server. Each run
// must print the fake's answer and exit 0. The CLI may try to reach the internet, so CTest runs
// this file in a network namespace of its own with only loopback up (see CMakeLists.txt);
// HOME is a temporary directory.
//
// Run: unshare --net sh -c 'ip link set lo up && node --test claude_code.test.mjs'
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { recordFixture } from './record_fixture.mjs';
import {
  LOCAL_TEXT,
  REMOTE_TEXT,
  startAll,
  stopAll,
} from './anthropic_fakes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const claude = path.join(here, 'node_modules/.bin/claude');
if (!existsSync(claude)) throw new Error(`Claude Code is not installed in ${here}/node_modules; run ${here}/install.sh`);

const RUN_TIMEOUT_MS = 60_000;
// Claude Code refuses model names it does not know: the local model takes a known one here.
const LOCAL_CLAUDE_MODEL = 'claude-haiku-4-5';
const REMOTE_CLAUDE_MODEL = 'claude-sonnet-4-5';
let ctx = {};

before(async () => {
  ctx = await startAll('claude', () => ({ localModel: LOCAL_CLAUDE_MODEL, fastLocal: false }));
});
after(() => stopAll(ctx));

// `claude -p PROMPT` for `model` with a fresh HOME, through the varnhold of `context`; resolves with
// its exit code and output.
async function runClaude(model, name, context = ctx, prompt = 'Say something about the weather') {
  const home = path.join(context.dir, `home-${name}`);
  await mkdir(home);
  const env = {
    PATH: process.env.PATH,
    HOME: home,
    ANTHROPIC_BASE_URL: context.baseUrl,
    ANTHROPIC_API_KEY: 'sk-ant-claude-code-test',
    ANTHROPIC_MODEL: model,
    ANTHROPIC_SMALL_FAST_MODEL: model,
    DISABLE_TELEMETRY: '1',
    DISABLE_AUTOUPDATER: '1',
    CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
  };
  return new Promise((resolve, reject) => {
    const child = spawn(claude, ['-p', prompt], { cwd: home, env, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => (stdout += d));
    child.stderr.on('data', (d) => (stderr += d));
    const timer = setTimeout(() => child.kill('SIGKILL'), RUN_TIMEOUT_MS);
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code: code ?? signal, stdout, stderr });
    });
  });
}

function messagesRequests(fake) {
  return fake.received.filter((r) => r.url.startsWith('/v1/messages') && !r.url.includes('count_tokens'));
}

test('claude -p through varnhold to the Anthropic upstream', async () => {
  const run = await runClaude(REMOTE_CLAUDE_MODEL, 'remote');
  assert.equal(run.code, 0, `exit ${run.code}\n${run.stdout}\n${run.stderr}\n${ctx.proc.output}`);
  assert.match(run.stdout, new RegExp(REMOTE_TEXT));
  const requests = messagesRequests(ctx.anthropic);
  assert.ok(requests.length >= 1);
  await recordFixture('claude-p-first-turn.json', requests.at(-1).raw);
  assert.equal(requests.at(-1).headers['x-api-key'], 'sk-ant-claude-code-test');
  assert.ok(requests.at(-1).body.tools.length > 0, 'the agent offers its tools');
});

test('claude -p through varnhold to the local model', async () => {
  const remoteBefore = messagesRequests(ctx.anthropic).length;
  const run = await runClaude(LOCAL_CLAUDE_MODEL, 'local');
  assert.equal(run.code, 0, `exit ${run.code}\n${run.stdout}\n${run.stderr}\n${ctx.proc.output}`);
  assert.match(run.stdout, new RegExp(LOCAL_TEXT));
  assert.equal(messagesRequests(ctx.anthropic).length, remoteBefore, 'nothing went remote');
  const chat = ctx.local.received.at(-1).body;
  assert.equal(chat.model, LOCAL_CLAUDE_MODEL);
  assert.equal(chat.messages[0].role, 'system');
  assert.ok(chat.tools.every((t) => t.type === 'function'));
});

// The classifier reads the prompt, not Claude Code's reminders; the local model never gets a
// conversation without it: with a 4k context nothing fits (its system prompt alone is larger) and
// the request goes remote; with a roomy one it goes local, the prompt in it.
test('claude -p with a small and a roomy local context', async () => {
  const PROMPT = 'list the files in this folder with ls';
  for (const [maxContext, local] of [[4096, false], [200000, true]]) {
    const routed = await startAll(`claude-context-${maxContext}`, () => ({
      localModel: LOCAL_CLAUDE_MODEL, fastLocal: true, maxContext,
    }));
    try {
      const run = await runClaude(REMOTE_CLAUDE_MODEL, `context-${maxContext}`, routed, PROMPT);
      assert.equal(run.code, 0, `exit ${run.code}\n${run.stdout}\n${run.stderr}\n${routed.proc.output}`);
      assert.match(run.stdout, new RegExp(local ? LOCAL_TEXT : REMOTE_TEXT));
      const asked = routed.local.received.filter((r) => r.url.startsWith('/v1/chat/completions'));
      if (local) assert.ok(asked.length >= 1, 'a roomy context answers locally');
      else assert.equal(asked.length, 0, `with ${maxContext} tokens nothing fits`);
      for (const r of asked) {
        const users = r.body.messages.filter((m) => m.role === 'user').map((m) => JSON.stringify(m.content));
        assert.ok(users.some((text) => text.includes(PROMPT)), 'the local request holds the prompt');
      }
    } finally {
      await stopAll(routed);
    }
  }
});
