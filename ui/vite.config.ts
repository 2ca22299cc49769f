// Builds the page into exactly five files: index.html, one script, one stylesheet and the
// two font files, for WebKitGTK as well as Chromium. The output folder is given by the
// caller (the CMake build passes --outDir); the source tree is never written to.

import { defineConfig } from 'vitest/config';

export default defineConfig({
  // The program serves the page from its own scheme, so every address stays relative.
  base: './',
  cacheDir: process.env.TAVRO_UI_CACHE_DIR || 'node_modules/.vite',
  define: {
    __TAVRO_UPDATE_HOST__: JSON.stringify(process.env.TAVRO_UPDATE_HOST || 'uppdatering.tavro.se'),
    __TAVRO_MODEL_HOST__: JSON.stringify(process.env.TAVRO_MODEL_HOST || 'huggingface.co'),
  },
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    target: ['es2022', 'chrome111', 'safari16'],
    cssTarget: ['chrome111', 'safari16'],
    assetsDir: '',
    // Fonts stay files of their own; nothing is turned into data: addresses, which the
    // content-security policy would refuse.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
    reportCompressedSize: false,
    rolldownOptions: {
      output: {
        codeSplitting: false,
      },
    },
  },
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'test-support/**/*.test.js'],
    environment: 'node',
    // The logic tests take milliseconds alone; beside the browser tests and the core's
    // suite on a loaded machine the longest of them (a seeded walk of 300 list changes)
    // was seen past vitest's default 5 s. A bound still, only not a hair trigger.
    testTimeout: 30_000,
  },
});
