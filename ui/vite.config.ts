import { defineConfig } from 'vitest/config';

// The build's output folder and the folder of generated assets (fonts, images) come from the
// environment, so CMake can keep both in its build tree; by default they live next to the sources.
const outDir = process.env.KELVO_UI_OUT ?? 'dist';
const publicDir = process.env.KELVO_UI_PUBLIC ?? 'public';

export default defineConfig({
  base: '/',
  publicDir,
  cacheDir: process.env.KELVO_UI_CACHE ?? 'node_modules/.vite',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir,
    emptyOutDir: true,
    assetsDir: 'assets',
    // One script and one style sheet, no inline code: the page's security policy admits the
    // script by its digest and has no inline script source.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    target: 'es2022',
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
