// Starting and stopping the built varnhold binary for the client tests.
import { spawn } from 'node:child_process';
import { writeFile } from 'node:fs/promises';
import net from 'node:net';
import { existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';

const here = path.dirname(fileURLToPath(import.meta.url));

export function varnholdBinary() {
  const binary = process.env.VARNHOLD_BINARY || path.resolve(here, '../../../build/src/varnhold');
  if (!existsSync(binary)) throw new Error(`varnhold binary not found at ${binary} (set VARNHOLD_BINARY)`);
  return binary;
}

// Runs varnhold until stop(); setpriv makes it die with this process should the runner be killed.
export function spawnVarnhold(binary, configPath, cwd) {
  const args = ['--config', configPath, '--log-level', 'info'];
  const child = existsSync('/usr/bin/setpriv')
    ? spawn('/usr/bin/setpriv', ['--pdeathsig', 'KILL', '--', binary, ...args], { cwd })
    : spawn(binary, args, { cwd });
  const proc = { child, output: '', exited: false, exitCode: null };
  child.stdout.on('data', (d) => (proc.output += d));
  child.stderr.on('data', (d) => (proc.output += d));
  child.on('exit', (code, signal) => {
    proc.exited = true;
    proc.exitCode = code ?? signal;
  });
  return proc;
}

export async function stopVarnhold(proc) {
  if (!proc || proc.exited) return;
  const exited = new Promise((resolve) => proc.child.once('exit', resolve));
  proc.child.kill('SIGTERM');
  const timer = setTimeout(() => proc.child.kill('SIGKILL'), 3000);
  await exited;
  clearTimeout(timer);
}

// Resolves once "/health" answers 200; rejects when the process exits or 10 s pass.
export async function waitForHealth(proc, baseUrl) {
  const deadline = Date.now() + 10_000;
  while (Date.now() < deadline) {
    if (proc.exited) throw new Error(`varnhold exited (${proc.exitCode}) before answering:\n${proc.output}`);
    try {
      const res = await fetch(`${baseUrl}/health`, { signal: AbortSignal.timeout(1000) });
      if (res.status === 200) return;
    } catch {
      // not listening yet
    }
    await sleep(50);
  }
  throw new Error(`varnhold did not answer /health within 10 s:\n${proc.output}`);
}

// A loopback port that was free a moment ago.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// Starts varnhold in `dir` with the configuration `configFor(port, closedPort)` and waits for
// "/health". The chosen port can be taken between closing the probe and varnhold binding it,
// so a failed start is retried twice. Returns { proc, baseUrl }.
export async function startVarnhold(dir, configFor) {
  const binary = varnholdBinary();
  const configPath = path.join(dir, 'varnhold.yaml');
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    await writeFile(configPath, configFor(port, await freePort()));
    const baseUrl = `http://127.0.0.1:${port}`;
    const proc = spawnVarnhold(binary, configPath, dir);
    try {
      await waitForHealth(proc, baseUrl);
      return { proc, baseUrl };
    } catch (error) {
      await stopVarnhold(proc);
      if (attempt === 3) throw error;
    }
  }
}
