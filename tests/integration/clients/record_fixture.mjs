// Writes a request body an agent CLI sent into tests/fixtures/agents/ when VARNHOLD_RECORD_AGENTS
// is set (tests/fixtures/agents/record.sh sets it); does nothing otherwise. The body is
// re-serialised with the run's temporary paths replaced, so fixtures do not change with them.
// Credentials travel in headers, which are never written.
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const fixtures = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../fixtures/agents');

export async function recordFixture(name, raw) {
  if (!process.env.VARNHOLD_RECORD_AGENTS) return;
  const text = raw
    .replace(/\/tmp\/[A-Za-z0-9._-]+(\/[A-Za-z0-9._-]+)*/g, '/tmp/agent-home')
    .replace(/\bsk-(ant-)?[A-Za-z0-9_-]{8,}/g, 'sk-redacted');
  await writeFile(path.join(fixtures, name), JSON.stringify(JSON.parse(text), null, 1) + '\n');
}
