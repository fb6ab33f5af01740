// Builds the interface: the embedded files first (fonts, images, the maker's symbol), then the
// page, the script bundle and the style sheet. KELVO_UI_OUT and KELVO_UI_PUBLIC choose the folders.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const publicDir = resolve(root, process.env.KELVO_UI_PUBLIC ?? 'public');
const env = { ...process.env, KELVO_UI_PUBLIC: publicDir };

function run(command, args) {
  const result = spawnSync(command, args, { cwd: root, env, stdio: 'inherit' });
  if (result.status !== 0) process.exit(result.status ?? 1);
}

const makeAssets = join(root, 'scripts', 'make-assets.mjs');
if (existsSync(makeAssets)) run(process.execPath, [makeAssets, publicDir]);
run(process.execPath, [join(root, 'node_modules', 'vite', 'bin', 'vite.js'), 'build', '--logLevel', 'warn']);
