// The Codex CLI (`codex exec`) through Varnhold's Responses door: once with a model that routes
// remote (the fake upstream answers with Responses events) and once with the local model's name
// (the fake local server answers with chat chunks, translated into Responses events). Each run
// must print the answer and exit 0. CODEX_HOME and HOME are temporary directories.
//
// The CLI would reach the network on its own, so this file refuses to run unless loopback is the
// only interface: CTest runs it under `unshare --net` after `ip link set lo up`.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { recordFixture } from './record_fixture.mjs';
import { startVarnhold, stopVarnhold } from './varnhold_process.mjs';
import {
  LOCAL_TEXT, REMOTE_TEXT, closeServer, responsesConfig, startFakeLocal, startFakeRemote,
} from './responses_fakes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const CODEX = path.join(here, 'node_modules/.bin/codex');
const LOCAL_MODEL = 'local-codex-model';
const RUN_TIMEOUT_MS = 90_000;
const ctx = {};

const interfaces = Object.keys(os.networkInterfaces());
if (interfaces.some((name) => name !== 'lo')) {
  throw new Error(`interfaces besides loopback are up (${interfaces.join(', ')}): run under unshare --net`);
}
if (!existsSync(CODEX)) throw new Error(`${CODEX} not found: run ${here}/install.sh`);

before(async () => {
  ctx.local = await startFakeLocal();
  ctx.remote = await startFakeRemote();
  ctx.dir = await mkdtemp(path.join(os.tmpdir(), 'varnhold-codex-'));
  ({ proc: ctx.proc, baseUrl: ctx.baseUrl } = await startVarnhold(ctx.dir, (port) =>
    responsesConfig({ port, localPort: ctx.local.port, remotePort: ctx.remote.port, localModel: LOCAL_MODEL }),
  ));
});

after(async () => {
  await stopVarnhold(ctx.proc);
  await closeServer(ctx.local);
  await closeServer(ctx.remote);
  if (ctx.dir) await rm(ctx.dir, { recursive: true, force: true });
});

// Runs `codex exec` with its own CODEX_HOME for `model` through the varnhold of `context`; resolves
// with its output.
async function codexExec(model, prompt, context = ctx) {
  const home = path.join(context.dir, `home-${model}`);
  const codexHome = path.join(home, '.codex');
  await mkdir(codexHome, { recursive: true });
  await writeFile(path.join(codexHome, 'config.toml'), [
    `model = "${model}"`,
    'model_provider = "varnhold"',
    '[model_providers.varnhold]',
    'name = "Varnhold"',
    `base_url = "${context.baseUrl}/v1"`,
    'wire_api = "responses"',
    'env_key = "VARNHOLD_TEST_KEY"',
    '',
  ].join('\n'));
  const env = { PATH: process.env.PATH, HOME: home, CODEX_HOME: codexHome, VARNHOLD_TEST_KEY: 'sk-codex-test' };
  return new Promise((resolve) => {
    const child = execFile(CODEX, ['exec', '--skip-git-repo-check', prompt], { cwd: home, env, timeout: RUN_TIMEOUT_MS },
      (error, stdout, stderr) => resolve({ code: error ? (error.code ?? error.signal) : 0, stdout, stderr }));
    child.stdin.end();  // the prompt is all there is: no more input on stdin
  });
}

test('codex exec routed remote', { timeout: RUN_TIMEOUT_MS + 10_000 }, async () => {
  const before = ctx.remote.received.length;
  const run = await codexExec('gpt-5', 'Write a poem about the weather in Oslo');
  assert.equal(run.code, 0, `${run.stderr}\n${ctx.proc.output}`);
  assert.match(run.stdout, new RegExp(REMOTE_TEXT.replace('.', '\\.')));
  const sent = ctx.remote.received.slice(before).filter((r) => r.url === '/v1/responses');
  assert.ok(sent.length >= 1);
  await recordFixture('codex-exec-first-turn.json', sent[0].raw);
  assert.equal(JSON.parse(sent[0].raw).store, false);
  assert.equal(ctx.local.received.length, 0);
});

test('codex exec routed local', { timeout: RUN_TIMEOUT_MS + 10_000 }, async () => {
  const remoteBefore = ctx.remote.received.length;
  const run = await codexExec(LOCAL_MODEL, 'Which files are in this directory?');
  assert.equal(run.code, 0, `${run.stderr}\n${ctx.proc.output}`);
  assert.match(run.stdout, new RegExp(LOCAL_TEXT.replace(/\./g, '\\.')));
  assert.equal(ctx.remote.received.length, remoteBefore);
  const asked = ctx.local.received.at(-1).body;
  assert.equal(asked.stream, true);
  assert.equal(asked.messages[0].role, 'system');
  assert.ok(asked.tools.every((tool) => tool.type === 'function'), 'hosted tools are left out');
  assert.match(ctx.proc.output, /Responses request: model=local-codex-model, items=\d+, stream=true/);
});

// The classifier reads the prompt, not the environment and instructions blocks Codex puts around it;
// the local model never gets a conversation without it: with a 4k context nothing fits and the
// request goes remote; with a roomy one it goes local with the prompt.
test('codex exec with a small and a roomy local context', { timeout: 2 * RUN_TIMEOUT_MS + 10_000 }, async () => {
  const PROMPT = 'list the files in this folder with ls';
  for (const [maxContext, local] of [[4096, false], [400000, true]]) {
    const routed = { local: await startFakeLocal(), remote: await startFakeRemote() };
    routed.dir = await mkdtemp(path.join(os.tmpdir(), `varnhold-codex-${maxContext}-`));
    try {
      ({ proc: routed.proc, baseUrl: routed.baseUrl } = await startVarnhold(routed.dir, (port) =>
        responsesConfig({ port, localPort: routed.local.port, remotePort: routed.remote.port, localModel: LOCAL_MODEL,
                          maxContext, fastLocal: true }),
      ));
      const run = await codexExec('gpt-5', PROMPT, routed);
      assert.equal(run.code, 0, `${run.stderr}\n${routed.proc.output}`);
      const asked = routed.local.received.filter((r) => r.url === '/v1/chat/completions');
      if (local) assert.ok(asked.length >= 1, 'a roomy context answers locally');
      else assert.equal(asked.length, 0, `with ${maxContext} tokens nothing fits`);
      for (const r of asked) {
        const users = r.body.messages.filter((m) => m.role === 'user').map((m) => JSON.stringify(m.content));
        assert.ok(users.some((text) => text.includes(PROMPT)), 'the local request holds the prompt');
      }
    } finally {
      await stopVarnhold(routed.proc);
      await closeServer(routed.local);
      await closeServer(routed.remote);
      await rm(routed.dir, { recursive: true, force: true });
    }
  }
});
